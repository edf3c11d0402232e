// Fetching one file of a model-hub repository into the local cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/chain_error.h"
#include "http/client.h"

namespace hemlat::hub {

// The local path of `file` (a path inside the repository, such as tokenizer/tokenizer.json) of
// the repository `repo_id`.
//
// A file already in the cache, under the commit recorded in refs/main or under "main", is
// returned at once without any network access (anything standing at that path counts). Otherwise
// it is downloaded from "{hub}/{repo_id}/resolve/main/{file}" (up to 10 redirects, a status of
// 400 or above fails, the whole exchange within the hub deadline) into the snapshot folder of the
// commit the hub names in "x-repo-commit" (on the final reply, else on a HEAD of the same address
// that follows no redirect, else the recorded commit, else "main"). The body is streamed into
// "<name>.part<pid>" beside the target, which is renamed into place when complete; leftover
// partial files of the same name from earlier runs are removed first. Afterwards refs/main holds
// the commit, without a line end. The download is reported through the progress display from
// the moment the final reply's head is in.
//
// A gzip-encoded body is decoded here and must be whole: data that is not valid gzip, or that
// ends before its compressed stream has ended and its checksum and length have been checked,
// fails the download; so does an empty body declared as gzip. So does a decoded length that
// differs from a length the exchange states for the file ("x-linked-size" on the final reply or
// on any redirect followed to it, or the final reply's content length of a body that is not
// encoded): the download stops at the first decoded byte past the smallest stated length, before
// that byte is written. A body in another encoding is refused.
//
// Errors are the HTTP client's, those of the checks above, or the file system's under a text
// naming the path concerned. A failure before the rename leaves no partial file, no new target
// and refs/main as it was; a failure writing refs/main leaves the downloaded file in place.
// Blocks the calling thread.
Chained<std::filesystem::path> hub_fetch_file(std::string_view repo_id, std::string_view file);

// The first "x-repo-commit" value of `head` that can name a snapshot folder: only visible ASCII
// and tabs, 1 to 255 bytes, not "." or "..", and without "/", ":" or "\". None otherwise.
std::optional<std::string> commit_from_headers(const http::ResponseHead& head);

}  // namespace hemlat::hub
