// The state file saved while another program holds it open.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/win.h"
#include "config/config.h"
#include "testing/temp_dir.h"

namespace ostrel::config {
namespace {

// A reader that shares everything (a backup tool, a scanner, another ostrel reading the file)
// must not make the save fail: a start that cannot be counted is never rolled back.
TEST(StoreWindows, SavesWhileAReaderHoldsTheFileOpen) {
  testing::TempDir tmp;
  const std::string path = (tmp.path() / "agent-state.json").string();
  auto s = Store::Open(path).value();
  ASSERT_TRUE(s->Update([](State& st) { st.BackendURL = "https://one.example"; }));

  for (DWORD share : {DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE),
                      DWORD(FILE_SHARE_READ | FILE_SHARE_DELETE)}) {
    base::win::FileHandle reader(CreateFileW(base::win::Widen(path).c_str(), GENERIC_READ, share, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader) << GetLastError();
    auto saved = s->Update([&](State& st) { st.BackendURL = "https://share-" + std::to_string(share) + ".example"; });
    ASSERT_TRUE(saved) << "share " << share << ": " << saved.error().text();
    reader = base::win::FileHandle();
    EXPECT_EQ(Store::Open(path).value()->Get().BackendURL, "https://share-" + std::to_string(share) + ".example");
  }
}

}  // namespace
}  // namespace ostrel::config
