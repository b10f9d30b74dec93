// The scanner's heavy file work, one operation per run, for bench/run to time beside peer
// programs doing the same byte work (wall time and peak memory come from /usr/bin/time):
//
//   work_bench zip SRC_DIR DEST          ZipArchiveDirectoryHashed (the Chrome scanner's call)
//   work_bench zip1 SRC_DIR              the same members deflated at level 5 one after the
//                                        other on one thread with zlib, output discarded
//   work_bench gzip SRC DEST             CompressFileGzip (a sample)
//   work_bench hash DIR                  the digests of every regular file below DIR through
//                                        HashFileQueued (the downloads scanner's path)
//
// Against a backend at HOST (host:port, its certificate issued by the build's roots):
//
//   work_bench posts-curl HOST N         N report posts, one after the other, on one libcurl
//                                        easy handle (its connection kept alive): the rate
//                                        the transport allows one task
//   work_bench posts-curl16 HOST N       the same on sixteen tasks, a handle each (what the
//                                        transport allows the classification pool's tasks)
//   work_bench posts-client HOST N [T]   the same N posts through the scanner's HTTP client
//                                        (http::Do), prepared once, on T tasks (default 1)
//   work_bench posts-report HOST N [T]   N reports posted with PostReport (form and JSON
//                                        made, the answer decoded) straight from T tasks
//   work_bench posts-poster HOST N       N reports through the report queue and its poster
//   work_bench posts-classify HOST N     N found items through the classification pool (the
//                                        scanners' path: post, decode the verdict, store)
//   work_bench upload HOST FILE N        N sample uploads of FILE at the same time, each a
//                                        streamed multipart post (the body SendSample sends
//                                        once the sample is compressed)
#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qz_scanner/api/api.h"
#include "qz_scanner/config/backend.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/scanner_base.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/dir_walk.h"
#include "qz_scanner/utils/gzip_writer.h"
#include "qz_scanner/utils/hash_queue.h"
#include "qz_scanner/utils/url.h"
#include "qz_scanner/utils/zip_writer.h"

namespace {

namespace fs = std::filesystem;

// Regular files below `dir` in the archive's walk order.
void walk(const fs::path& dir, std::vector<fs::path>& out) {
  (void)utils::WalkTree(dir.string(), [&](const utils::WalkEntry& entry, const base::Status&) -> base::Status {
    if (entry.Info.Kind == platform::FileKind::kRegular) out.push_back(entry.Path);
    return {};
  });
}

int zipOneThread(const fs::path& src) {
  std::vector<fs::path> files;
  walk(src, files);
  z_stream zs{};
  if (deflateInit2(&zs, 5, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  std::vector<unsigned char> in(64 * 1024), out(64 * 1024);
  uint64_t total = 0;
  for (const auto& p : files) {
    deflateReset(&zs);
    std::ifstream f(p, std::ios::binary);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
      f.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
      const size_t got = static_cast<size_t>(f.gcount());
      crc = crc32_z(crc, in.data(), got);
      const bool last = got < in.size();
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(got);
      int rc;
      do {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        total += out.size() - zs.avail_out;
      } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
      if (last) break;
    }
    (void)crc;
  }
  deflateEnd(&zs);
  std::printf("%zu members, %llu compressed bytes\n", files.size(), static_cast<unsigned long long>(total));
  return 0;
}

int hashTree(const fs::path& dir) {
  std::vector<fs::path> files;
  walk(dir, files);
  std::mutex mu;
  std::condition_variable cv;
  size_t left = files.size(), failed = 0;
  for (const auto& p : files) {
    utils::HashFileQueued(p.string(), [&](utils::FileHashes h) {
      std::lock_guard lock(mu);
      if (h.MD5.empty()) ++failed;
      if (--left == 0) cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return left == 0; });
  std::printf("%zu files hashed, %zu failed\n", files.size(), failed);
  return failed == 0 ? 0 : 1;
}

// ---- posts and uploads ----

// A found download as the downloads scanner records it; `i` makes its digests its own.
api::ScannerResults foundItem(size_t i) {
  api::ScannerResults r;
  r.ScannerType = api::RECENT_DOWNLOADS;
  r.FileName = "setup" + std::to_string(i) + ".exe";
  r.FilePath = "/home/user/Downloads/" + r.FileName;
  r.UploadableFilePath = r.FilePath;
  r.FileSize = 1 << 20;
  r.Name = r.FileName;
  r.Id = r.FilePath;
  r.ModifiedTimeDiffSec = 3600;
  char hex[65];
  std::snprintf(hex, sizeof hex, "%032zx", i);
  r.Hashes.MD5 = hex;
  std::snprintf(hex, sizeof hex, "%040zx", i);
  r.Hashes.SHA1 = hex;
  std::snprintf(hex, sizeof hex, "%064zx", i);
  r.Hashes.SHA256 = hex;
  return r;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One easy handle per task, set up once, its connection kept alive from post to post; the
// tasks take the posts from one counter.
int postsCurl(size_t n, size_t tasks) {
  auto form = api::getPostParams(api::SCANNER_DATA, utils::AnyValue(foundItem(0)));
  if (!form) return 1;
  const std::string body = utils::EncodeForm(*form);
  const std::string url = run::BackendURL("/malware.ScanReports");
  const std::string_view roots = config::BackendHTTPOptions().caRootsPEM;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<size_t> next{0}, failed{0};
  auto task = [&] {
    CURL* h = curl_easy_init();
    if (h == nullptr) {
      ++failed;
      return;
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (!roots.empty()) {
      curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    while (next++ < n) {
      long code = 0;
      if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
          code != 200)
        ++failed;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  };
  const auto start = std::chrono::steady_clock::now();
  if (tasks == 1) {
    task();
  } else {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < tasks; ++i) threads.emplace_back(task);
    for (auto& t : threads) t.join();
  }
  const double s = secondsSince(start);
  std::printf("%zu posts in %.3f s, %.0f a second, %zu failed\n", n, s, n / s, failed.load());
  return failed == 0 ? 0 : 1;
}

// `n` posts on `tasks` tasks of their own, taken from one counter; `post(i)` posts the i-th
// and says whether it was answered 200.
template <typename Post>
int postsOnTasks(size_t n, size_t tasks, const Post& post) {
  std::atomic<size_t> next{0}, failed{0};
  auto task = [&] {
    for (size_t i; (i = next++) < n;) {
      if (!post(i)) ++failed;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 1; i < tasks; ++i) threads.emplace_back(task);
  task();
  for (auto& t : threads) t.join();
  const double s = secondsSince(start);
  std::printf("%zu posts in %.3f s, %.0f a second, %zu failed\n", n, s, n / s, failed.load());
  return failed == 0 ? 0 : 1;
}

// The scanner's HTTP client alone: the request PostReport makes, prepared once.
int postsClient(size_t n, size_t tasks) {
  auto form = api::getPostParams(api::SCANNER_DATA, utils::AnyValue(foundItem(0)));
  if (!form) return 1;
  const http::HttpRequest request = api::getReportRequest(*form);
  const auto options = config::BackendHTTPOptions();
  return postsOnTasks(n, tasks, [&](size_t) {
    auto answer = http::Do(request, options);
    return answer && answer->statusCode == 200;
  });
}

// PostReport (form and JSON made, the answer decoded) straight from the tasks.
int postsReport(size_t n, size_t tasks) {
  return postsOnTasks(n, tasks, [](size_t i) { return api::PostReport(api::SCANNER_DATA, foundItem(i)).has_value(); });
}

// Every report through the queue; Shutdown returns once the poster has posted them all.
int postsPoster(size_t n) {
  (void)api::Init();
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) api::ReportChan().Send(api::ScannerReport{api::SCANNER_DATA, foundItem(i)});
  api::Shutdown();
  const double s = secondsSince(start);
  std::printf("%zu posts in %.3f s, %.0f a second\n", n, s, n / s);
  return 0;
}

// A scanner of nothing: the shared classification road only.
class BenchScanner : public qz_scanner::MalwareScannerBase {
 public:
  BenchScanner() : MalwareScannerBase(qz_scanner::ScannerType(api::RECENT_DOWNLOADS), {}) {}
  void startScan() override {}
  size_t stored() { return storedResults().size(); }
};

// Every item classified; the backend answers CLEAN, so each decoded answer stores its item.
// A failed post is reported through the poster, which runs as in a scan.
int postsClassify(size_t n) {
  (void)api::Init();
  BenchScanner scanner;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) scanner.classifyScanResult(std::make_shared<api::ScannerResults>(foundItem(i)));
  scanner.waitForScanComplete();
  const double s = secondsSince(start);
  api::Shutdown();
  const size_t stored = scanner.stored();
  std::printf("%zu posts in %.3f s, %.0f a second, %zu verdicts stored\n", n, s, n / s, stored);
  return stored == n ? 0 : 1;
}

// `n` streamed uploads of the same file at once, each on a task of its own.
int uploads(const std::string& path, size_t n) {
  auto form = api::getPostParams(api::SCANNER_SAMPLE_UPLOAD, utils::AnyValue(foundItem(0)));
  if (!form) return 1;
  std::atomic<size_t> ok{0};
  std::vector<std::thread> tasks;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    tasks.emplace_back([&, i] {
      auto request = api::getSampleUploadRequest(run::BackendURL("/malware.ScanReports"), *form, "sample_file",
                                                 std::to_string(1000 + i) + ".exe.gz", path);
      if (!request) {
        std::fprintf(stderr, "upload: %s\n", request.error().message().c_str());
        return;
      }
      auto answer = http::Do(*request, config::BackendHTTPOptions());
      if (!answer) {
        std::fprintf(stderr, "upload: %s\n", answer.error().message().c_str());
        return;
      }
      if (answer->statusCode == 200 && api::getQZAPIResponse(&*answer)) ++ok;
    });
  }
  for (auto& t : tasks) t.join();
  const double s = secondsSince(start);
  // The body is read from the file as it is sent: the bytes this process has read (its
  // sockets' few included) show that every upload sent the whole file.
  uint64_t read = 0;
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    if (key == "rchar:") io >> read;
  }
  const uint64_t whole = n * static_cast<uint64_t>(fs::file_size(path));
  std::printf("%zu uploads in %.3f s, %zu answered 200, %llu bytes read for %llu of files\n", n, s, ok.load(),
              static_cast<unsigned long long>(read), static_cast<unsigned long long>(whole));
  if (read < whole) std::fprintf(stderr, "upload: the files were not read whole\n");
  return ok == n && read >= whole ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string op = argc > 1 ? argv[1] : "";
  if (op == "zip" && argc == 4) {
    auto h = utils::ZipArchiveDirectoryHashed(argv[2], argv[3]);
    if (!h) {
      std::fprintf(stderr, "zip: %s\n", h.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", h->SHA256.c_str());
    return 0;
  }
  if (op == "zip1" && argc == 3) return zipOneThread(argv[2]);
  if (op == "gzip" && argc == 4) {
    auto st = utils::CompressFileGzip(fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string());
    if (!st) {
      std::fprintf(stderr, "gzip: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (op == "hash" && argc == 3) return hashTree(argv[2]);
  if (op.starts_with("posts-") && (argc == 4 || argc == 5)) {
    run::SettingsAtStart().BackendHost = argv[2];
    const size_t n = std::stoul(argv[3]);
    const size_t tasks = argc == 5 ? std::max<size_t>(1, std::stoul(argv[4])) : 1;
    if (op == "posts-curl") return postsCurl(n, 1);
    if (op == "posts-curl16") return postsCurl(n, 16);
    if (op == "posts-client") return postsClient(n, tasks);
    if (op == "posts-report") return postsReport(n, tasks);
    if (op == "posts-poster") return postsPoster(n);
    if (op == "posts-classify") return postsClassify(n);
  }
  if (op == "upload" && argc == 5) {
    run::SettingsAtStart().BackendHost = argv[2];
    return uploads(argv[3], std::stoul(argv[4]));
  }
  std::fprintf(stderr,
               "usage: work_bench zip SRC DEST | zip1 SRC | gzip SRC DEST | hash DIR | posts-curl HOST N |\n"
               "       posts-curl16 HOST N | "
               "posts-client HOST N [T] | posts-report HOST N [T] |\n"
               "       posts-poster HOST N | posts-classify HOST N |\n"
               "       upload HOST FILE N\n");
  return 2;
}
