// update_download [DIR]: the update download measured beside a plain file copy. A 200 MiB file
// (the largest an update may be) is written to DIR (default: a new folder under the system's
// temporary folder), served by the fake backend in a child process over loopback HTTP, and
// fetched with update::Download into DIR; the same file is also copied within DIR with a plain
// read/write loop. Reported: the extra resident memory of this process during the download
// (peak over the resident size before it) and the throughput of both, best of three runs, twice:
// into the page cache (what the calls themselves cost), and with the file made durable on the
// disk afterwards (fsync, timed with each; the folder's disk then sets the pace).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/http.h"
#include "testing/fake_backend.h"
#include "update/offer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = update::kMaxDownload;

long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
  return -1;
}

// Resident size in KiB from /proc/self/statm (cheap enough to sample often).
long rssKB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = 0;
  int got = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Child: serves FILE at /ostrel.exe (and 16 bytes at /small) until its standard input closes.
int serve(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  auto backend = testing::FakeBackend::Start();
  if (!backend) {
    std::fprintf(stderr, "serve: %s\n", backend.error().text().c_str());
    return 1;
  }
  auto body = std::make_shared<testing::StreamedBody>();
  body->size = static_cast<std::uint64_t>(fs::file_size(path));
  body->fill = [fd](std::uint64_t off, std::span<char> buf) {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  };
  (*backend)->On("GET", "/ostrel.exe", testing::Reply{.status = 200, .stream = body});
  (*backend)->On("GET", "/small", testing::Reply{200, "0123456789abcdef"});
  std::printf("%s\n", (*backend)->url().c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

std::string makeSource(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  base::Sha256Hasher h;
  for (std::uint64_t done = 0; done < kSize; done += 1 << 20) {
    for (auto& w : block) w = rng();
    std::string_view piece(reinterpret_cast<const char*>(block.data()), std::min<std::uint64_t>(1 << 20, kSize - done));
    h.Update(piece);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  return base::HexEncode(h.Sum());
}

void syncFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    std::perror("fsync");
    std::exit(1);
  }
  ::close(fd);
}

// A plain copy: read and write with one 128 KiB buffer, as a download writes.
double copySeconds(const fs::path& from, const fs::path& to, bool durable) {
  auto t0 = Clock::now();
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t w = 0; w < n;) {
      ssize_t m = ::write(out, buf.data() + w, static_cast<size_t>(n - w));
      if (m <= 0) {
        std::perror("copy");
        std::exit(1);
      }
      w += m;
    }
  }
  ::close(in);
  ::close(out);
  if (durable) syncFile(to);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
  fs::path dir = argc >= 2 ? fs::path(argv[1]) : fs::temp_directory_path() / ("update_download." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "source.bin", copy = dir / "copy.bin", dest = dir / "updates" / "9.9.9" / "ostrel.exe";

  std::printf("writing a %llu-byte file to %s\n", static_cast<unsigned long long>(kSize), dir.c_str());
  const std::string sha = makeSource(source);

  // The server, in a process of its own so that its memory is not counted.
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&fa, toChild[1]);
  posix_spawn_file_actions_addclose(&fa, fromChild[0]);
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string srcArg = source.string();
  char* childArgv[] = {self.data(), const_cast<char*>("serve"), srcArg.data(), nullptr};
  pid_t child;
  if (posix_spawn(&child, self.c_str(), &fa, nullptr, childArgv, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  std::string url;
  char c;
  while (::read(fromChild[0], &c, 1) == 1 && c != '\n') url += c;
  ::close(fromChild[0]);
  std::printf("server at %s (pid %d)\n", url.c_str(), child);

  base::HttpOptions opts;
  opts.timeout = std::chrono::minutes(10);
  auto client = base::NewHttpClient(opts);
  base::Context ctx = base::Context::Background();
  // Warm up the client (connection, resolver) with a small file.
  if (auto r = update::Download(ctx, *client, url + "/small", base::HexEncode(base::Sha256("0123456789abcdef")),
                                (dir / "small").string());
      !r) {
    std::fprintf(stderr, "warm-up: %s\n", r.error().text().c_str());
    return 1;
  }

  // A sampler of the resident size, started before the baseline is read.
  std::atomic<bool> sampling{false}, quit{false};
  std::atomic<long> peak{0};
  std::jthread sampler([&] {
    while (!quit) {
      if (sampling) {
        long r = rssKB();
        long p = peak.load();
        while (r > p && !peak.compare_exchange_weak(p, r)) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  double bestCopy[2] = {1e9, 1e9}, bestDownload[2] = {1e9, 1e9};
  long worstExtraKB = 0, worstHwmExtraKB = -1;
  for (int run = 0; run < 6; ++run) {
    const bool durable = run % 2 == 1;
    ::sync();  // earlier runs' dirty pages are not this run's
    bestCopy[durable] = std::min(bestCopy[durable], copySeconds(source, copy, durable));
    fs::remove(copy);

    ::sync();
    long before = rssKB();
    bool hwmReset = false;
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      hwmReset = std::fputs("5", f) >= 0;
      hwmReset = (std::fclose(f) == 0) && hwmReset;
    }
    peak = before;
    sampling = true;
    auto t0 = Clock::now();
    auto r = update::Download(ctx, *client, url + "/ostrel.exe", sha, dest.string());
    sampling = false;
    if (!r) {
      std::fprintf(stderr, "download: %s\n", r.error().text().c_str());
      return 1;
    }
    if (durable) syncFile(dest);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    bestDownload[durable] = std::min(bestDownload[durable], secs);
    worstExtraKB = std::max(worstExtraKB, peak.load() - before);
    if (hwmReset) worstHwmExtraKB = std::max(worstHwmExtraKB, statusKB("VmHWM:") - before);
    fs::remove(dest);
  }
  quit = true;
  sampler.join();
  ::close(toChild[1]);
  int status;
  ::waitpid(child, &status, 0);
  fs::remove_all(dir);

  const double mib = static_cast<double>(kSize) / (1024.0 * 1024.0);
  for (int durable = 0; durable < 2; ++durable) {
    std::printf("%s\n", durable ? "made durable (fsync timed with each):" : "into the page cache:");
    std::printf("  plain copy: %5.0f MiB/s (%.2f s)\n", mib / bestCopy[durable], bestCopy[durable]);
    std::printf("  download:   %5.0f MiB/s (%.2f s), %.0f%% of the copy (target >= 90%%)\n", mib / bestDownload[durable],
                bestDownload[durable], 100.0 * bestCopy[durable] / bestDownload[durable]);
  }
  std::printf("extra resident memory during the download: %ld KiB sampled every ms", worstExtraKB);
  if (worstHwmExtraKB >= 0) std::printf(", %ld KiB by the peak counter", worstHwmExtraKB);
  std::printf(" (target <= 1024 KiB)\n");
  return 0;
}
