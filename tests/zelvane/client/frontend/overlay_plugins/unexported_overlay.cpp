// A library without the factory export.
extern "C" int someOtherFunction() {
    return 7;
}
