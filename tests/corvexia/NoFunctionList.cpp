// A shared library without the C_GetFunctionList entry point, for the token library's
// load failure test.
extern "C" __attribute__((visibility("default"))) int corvexia_not_a_module(void) { return 0; }
