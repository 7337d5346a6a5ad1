// A shared library that loads but has no "convert" entry, for the preview loader's tests.
extern "C" int something_else() { return 1; }
