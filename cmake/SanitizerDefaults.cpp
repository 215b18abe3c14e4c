// The sanitized build's defaults for UndefinedBehaviorSanitizer: a report ends the process, also
// of the checks compiled recoverable; UBSAN_OPTIONS in the environment overrides them.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
