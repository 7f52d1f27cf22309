// The device library for skf_calls_fuzz: every object of ukey_core, linked
// whole into a shared library the SKF code loads as it loads the real one.
// The sanitizer runtime lives in the fuzz target, so this copy leaves its
// symbols undefined (the real library is linked with --no-undefined).
