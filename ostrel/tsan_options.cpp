// Built into the post-man only with the thread sanitizer. Qt is not built with it: its own
// thread pool (fonts and images of the GUI module) hands work over through synchronisation
// the sanitizer cannot see, so calls that Qt makes into the sanitizer's interceptors are
// left out. The post-man's own code runs on the GUI thread and is checked as usual.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}
