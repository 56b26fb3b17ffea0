// The chunked uploads in progress and the page each came from, so that an upload whose page
// went away (closed, reloaded or cut off mid-file) is settled at once instead of leaving its
// bytes in the upload folder until the next lock: its temporary file is removed and, where the
// page said what the upload was for, the message is kept in its chat as failed.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::api {

// What a page said an upload was for when it began it: the message that finalize would make.
struct UploadIntent {
  std::string chat_id;
  std::string file_name;
  std::string mime_type;
  std::int64_t size_bytes = 0;  // the whole file's, as the page read it
  std::optional<std::string> caption;
  std::optional<std::string> quoted_message_id;
};

class UploadRegistry {
 public:
  struct Cut {
    std::string upload_id;
    std::optional<UploadIntent> intent;
  };

  // An upload begun by `page` (0: a page the shell does not tell apart, never cut off). A page's
  // call can still run after the shell said the page closed (it was queued behind the close):
  // such an upload is not kept but handed back, for the caller to settle at once.
  [[nodiscard]] std::optional<Cut> begin(std::string upload_id, std::uint64_t page,
                                         std::optional<UploadIntent> intent);
  // The upload was finalized or aborted: nothing is left to settle for it.
  void end(std::string_view upload_id);
  // Takes out the uploads of `page` that were neither finalized nor aborted; from now on the
  // page counts as closed.
  [[nodiscard]] std::vector<Cut> take_page(std::uint64_t page);

 private:
  struct Entry {
    std::uint64_t page = 0;
    std::optional<UploadIntent> intent;
  };
  std::mutex mutex_;                                   // guards uploads_ and closed_
  std::map<std::string, Entry, std::less<>> uploads_;  // by upload id
  // The pages that closed in this run: one number per page load, a few bytes each.
  std::set<std::uint64_t> closed_;
};

}  // namespace halvo::api
