// Exchanges with other computers: folder sync pulls. For each (computer, folder) pair whose
// offered generation differs from the one last synced, one thread asks for the computer's
// index, decides entry by entry which of its versions win (core/sync/sync_rules.hpp), and
// applies them: folders made, files fetched with "get" into a temporary file and renamed into
// place, deletions carried out by moving the local file into Recovered files. A local version
// that would be overwritten without descending from it is kept there too.
//
// Every path the other computer names passes the same checks as the scanner's (safe, valid
// UTF-8, not ignored) before anything is asked or written, and every write walks from the
// folder's root without following links. An entry that cannot be applied is logged once,
// skipped, and makes the exchange end as a problem, retried 10, 20, 40, 80, then 160 s later.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "daemon/sharing/folder_sync.hpp"

namespace veldrune {

// Queues and starts the exchanges due with the computer (node id or peer key).
void start_peer_exchanges(const std::shared_ptr<FolderSync>& service, std::string_view node_id);

}  // namespace veldrune
