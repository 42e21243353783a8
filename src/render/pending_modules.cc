// Stand-ins so the library links while modules and the command runner are
// written; each is replaced by the real code and this file removed.
#include "render/render.h"

namespace tovelmark {

int run_module(DocContext*, const char*, const char*, const char*, const ArgList*, uint32_t, uint32_t,
               ExpansionResult* result) {
  *result = ExpansionResult{};
  return 0;
}
int run_module_block(DocContext*, const Block*, ExpansionResult* result) {
  *result = ExpansionResult{};
  return 0;
}
void build_module_request(DocContext*, const char*, const char*, const char*, const ArgList*, TextBuf*) {}
int run_command(const char*, const char* const*, const char*, size_t, int, char** output, size_t* output_length,
                char** error) {
  if (output) *output = nullptr;
  if (output_length) *output_length = 0;
  if (error) *error = heap_strdup("running programs is not available yet");
  return -1;
}
char* os_error_message(const char* operation) { return heap_strdup(operation); }

}  // namespace tovelmark
