// The native library of the fake game's natives jar: a shared object the
// test machine's JVM can load, so a launch shows that the natives unpacked
// for this system are ones the game can use.
extern "C" int kestrove_fake_native() {
  return 1;
}
