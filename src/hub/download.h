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
// the commit, without a line end. The download is reported through the progress display.
//
// Errors are the HTTP client's or the file system's, without context. A failure before the
// rename leaves no partial file and no new target; a failure writing refs/main leaves the
// downloaded file in place. Blocks the calling thread.
Chained<std::filesystem::path> hub_fetch_file(std::string_view repo_id, std::string_view file);

// The first "x-repo-commit" value of `head` that can name a snapshot folder: only visible ASCII
// and tabs, not empty, not "." or "..", and without "/", ":" or "\". None otherwise.
std::optional<std::string> commit_from_headers(const http::ResponseHead& head);

}  // namespace hemlat::hub
