#include "hub/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include "core/utf8.h"
#include "hub/body_decoder.h"
#include "hub/cache.h"
#include "hub/hub_settings.h"
#include "progress/progress.h"

namespace hemlat::hub {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMaxRedirects = 10;

// The longest name a folder may have on the file systems we run on.
constexpr std::size_t kMaxFolderName = 255;

ChainError os_error(int code) {
  return ChainError(std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

// The file system library reports errno values in the generic category; they read like every
// other operating-system error of a download.
ChainError fs_error(const std::error_code& ec) {
  const bool os = ec.category() == std::system_category() || ec.category() == std::generic_category();
  return os ? os_error(ec.value()) : ChainError(ec.message());
}

// A failure of the file system on `path`: `what` and the path, with the system's own error below.
ChainError path_error(std::string_view what, const fs::path& path, const ChainError& cause) {
  return ChainError(std::string(what) + " " + path.string(), cause.chain());
}

// Writes all of `data` to `fd`, retrying interrupted writes.
Chained<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(ChainError("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The partial file of a download: written while the body arrives, removed again unless the
// download completes and renames it into place.
class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { discard(); }

  // Creates (or truncates) the file at `path`.
  Chained<void> create(fs::path path) {
    path_ = std::move(path);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::unexpected(path_error("could not create", path_, os_error(errno)));
    return {};
  }

  Chained<void> write(std::string_view data) {
    if (auto written = write_all(fd_, data); !written) {
      return std::unexpected(path_error("could not write", path_, written.error()));
    }
    return {};
  }

  // Closes the file and renames it to `target`, replacing what is there. On failure the partial
  // file is removed.
  Chained<void> commit(const fs::path& target) {
    close();
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) return std::unexpected(path_error("could not rename " + path_.string() + " to", target, fs_error(ec)));
    path_.clear();
    return {};
  }

  bool is_open() const { return fd_ >= 0; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void discard() {
    close();
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  int fd_ = -1;
  fs::path path_;
};

bool usable_commit(std::string_view value) {
  if (value.empty() || value.size() > kMaxFolderName || value == "." || value == "..") return false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return false;
    if (c == '/' || c == ':' || c == '\\') return false;
  }
  return true;
}

// The value of the header `lower_name` as a byte count; none when absent or not a count.
std::optional<std::uint64_t> count_header(const http::ResponseHead& head, std::string_view lower_name) {
  const auto text = head.header(lower_name);
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// The size of the body when it is known up front: a content length of a body sent as is (a
// compressed body's decoded size no such header tells).
std::optional<std::uint64_t> known_size(const http::ResponseHead& head, const BodyDecoder& decoder) {
  if (head.header("transfer-encoding") || decoder.encoded()) return std::nullopt;
  return count_header(head, "content-length");
}

ChainError size_mismatch(std::uint64_t stated, std::string_view holds) {
  return ChainError("the reply states " + std::to_string(stated) + " bytes for the file, but its body holds " +
                    std::string(holds));
}

// The lengths a reply states for the file: the hub's "x-linked-size" (the size of a file kept in
// large-file storage) and, on the final reply, the content length of a body sent as is.
std::array<std::optional<std::uint64_t>, 2> stated_sizes(const http::ResponseHead& head,
                                                         const BodyDecoder& decoder) {
  return {count_header(head, "x-linked-size"), known_size(head, decoder)};
}

// The lengths the hops of one exchange state for the file, in the order received. The hub
// redirects large files to a content server and names their size on the redirect only, so every
// hop counts, and the body is held to the smallest length stated.
class StatedSizes {
 public:
  // A redirect's content length is that of its own body: only its "x-linked-size" counts.
  void add_redirect(const http::ResponseHead& head) { add(count_header(head, "x-linked-size")); }
  void add_final(const http::ResponseHead& head, const BodyDecoder& decoder) {
    for (const auto& stated : stated_sizes(head, decoder)) add(stated);
  }

  // The smallest length stated; none when no hop states one.
  std::optional<std::uint64_t> smallest() const { return smallest_; }

  // Checks the decoded length of the whole body against every length stated.
  Chained<void> check(std::uint64_t received) const {
    for (const std::uint64_t stated : sizes_) {
      if (stated != received) return std::unexpected(size_mismatch(stated, std::to_string(received)));
    }
    return {};
  }

 private:
  void add(std::optional<std::uint64_t> stated) {
    if (!stated) return;
    sizes_.push_back(*stated);
    if (!smallest_ || *stated < *smallest_) smallest_ = stated;
  }

  // At most two a hop, and the hops of an exchange are bounded by its redirect limit.
  std::vector<std::uint64_t> sizes_;
  std::optional<std::uint64_t> smallest_;
};

// Asks the hub for the commit with a HEAD of `url` that follows no redirect; any failure gives
// none.
std::optional<std::string> commit_from_head_request(const std::string& url) {
  http::Request request;
  request.method = http::Method::Head;
  request.url = url;
  request.timeout_secs = hub_deadline_secs();
  request.max_redirects = 0;
  request.fail_on_error_status = true;
  auto head = http::fetch_stream(request, {});
  if (!head) return std::nullopt;
  return commit_from_headers(*head);
}

// Removes every entry of `folder` whose name begins with `prefix` (partial files of earlier
// downloads, whatever process wrote them). Failures are ignored: a leftover only wastes space.
void remove_leftovers(const fs::path& folder, std::string_view prefix) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (utf8_lossy(it->path().filename().native()).starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

Chained<void> write_refs_main(const fs::path& repo_dir, std::string_view commit) {
  const fs::path refs = repo_dir / "refs";
  std::error_code ec;
  fs::create_directories(refs, ec);
  if (ec) return std::unexpected(path_error("could not create the folder", refs, fs_error(ec)));
  const fs::path path = refs / "main";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(path_error("could not create", path, os_error(errno)));
  auto written = write_all(fd, commit);
  ::close(fd);
  if (!written) return std::unexpected(path_error("could not write", path, written.error()));
  return {};
}

}  // namespace

std::optional<std::string> commit_from_headers(const http::ResponseHead& head) {
  for (const std::string_view value : head.header_values("x-repo-commit")) {
    if (usable_commit(value)) return std::string(value);
  }
  return std::nullopt;
}

Chained<fs::path> hub_fetch_file(std::string_view repo_id, std::string_view file) {
  const fs::path repo_dir = repo_cache_dir(repo_id);
  const fs::path snapshots = repo_dir / "snapshots";

  // The cache first, without any network access.
  const std::string first = read_cached_commit(repo_id).value_or("main");
  for (const std::string& candidate : {first, std::string("main")}) {
    const fs::path cached = snapshots / candidate / file;
    std::error_code ec;
    if (fs::exists(cached, ec)) return cached;
  }

  const std::string url = hub_address() + "/" + std::string(repo_id) + "/resolve/main/" + std::string(file);
  http::Request request;
  request.url = url;
  request.timeout_secs = hub_deadline_secs();
  request.max_redirects = kMaxRedirects;
  request.fail_on_error_status = true;
  request.decode_body = false;  // decoded below, so that a compressed body cut short fails

  // Everything that exists only once the reply's head is in; released (partial file removed,
  // indicator cleared) on every way out that does not complete the download.
  std::optional<BodyDecoder> decoder;
  std::string commit;
  fs::path target;
  std::optional<progress::DownloadProgress> report;
  PartialFile partial;
  std::uint64_t received = 0;
  // No decoded byte past the smallest length stated reaches the partial file, so a small
  // compressed body that inflates without end can not fill the disk.
  StatedSizes stated;

  http::StreamHandlers handlers;
  handlers.on_redirect = [&](const http::ResponseHead& head) -> Chained<void> {
    stated.add_redirect(head);
    return {};
  };
  handlers.on_head = [&](const http::ResponseHead& head) -> Chained<void> {
    auto made = BodyDecoder::for_head(head);
    if (!made) return std::unexpected(std::move(made.error()));
    decoder.emplace(std::move(*made));
    if (auto from_reply = commit_from_headers(head)) {
      commit = std::move(*from_reply);
    } else if (auto from_head = commit_from_head_request(url)) {
      commit = std::move(*from_head);
    } else {
      commit = read_cached_commit(repo_id).value_or("main");
    }
    const std::optional<std::uint64_t> total = known_size(head, *decoder);
    stated.add_final(head, *decoder);

    target = snapshots / commit / file;
    const fs::path folder = target.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(path_error("could not create the folder", folder, fs_error(ec)));

    const std::string prefix = utf8_lossy(target.filename().native()) + ".part";
    remove_leftovers(folder, prefix);
    const fs::path partial_path = folder / (prefix + std::to_string(::getpid()));

    report.emplace(progress::start_download_progress(file, repo_id, total));
    return partial.create(partial_path);
  };
  const BodyDecoder::Sink write_decoded = [&](std::string_view decoded) -> Chained<void> {
    if (const auto limit = stated.smallest(); limit && decoded.size() > *limit - received) {
      return std::unexpected(size_mismatch(*limit, "more"));
    }
    if (auto written = partial.write(decoded); !written) return written;
    received += decoded.size();
    progress::update_download_progress(*report, received);
    return {};
  };
  handlers.on_chunk = [&](std::string_view chunk) { return decoder->feed(chunk, write_decoded); };

  const auto reply = http::fetch_stream(request, handlers);
  if (!reply) return std::unexpected(reply.error());
  if (!partial.is_open()) return std::unexpected(ChainError("the hub's reply had no head"));
  if (auto whole = decoder->finish(); !whole) return std::unexpected(std::move(whole.error()));
  if (auto length = stated.check(received); !length) {
    return std::unexpected(std::move(length.error()));
  }
  if (auto renamed = partial.commit(target); !renamed) {
    return std::unexpected(std::move(renamed.error()));
  }
  progress::finish_download_progress(*report);
  if (auto recorded = write_refs_main(repo_dir, commit); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return target;
}

}  // namespace hemlat::hub
