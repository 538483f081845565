// A module with thread-local storage of its own and no kernels: loaded while
// the shared-memory module is away, it takes that module's TLS module id.
extern "C" __attribute__((visibility("default"))) int* tlsModuleWord() {
  static thread_local int word[16];
  return word;
}
