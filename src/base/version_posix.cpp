namespace ostrel::base {
const char* buildOS() { return "linux"; }
}  // namespace ostrel::base
