// Linked into every libFuzzer program: the leak check that runs between
// inputs also follows pointers inside poisoned memory, where the engine's
// kept blocks link to each other while they wait for reuse.
extern "C" const char* __lsan_default_options() { return "use_poisoned=1"; }
