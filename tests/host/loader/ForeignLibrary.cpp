// A shared library of this architecture that is no module: it has no module
// image, as any other program's library would not.
extern "C" __attribute__((visibility("default"))) int foreignAnswer() { return 42; }
