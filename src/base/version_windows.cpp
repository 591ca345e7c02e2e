namespace ostrel::base {
const char* buildOS() { return "windows"; }
}  // namespace ostrel::base
