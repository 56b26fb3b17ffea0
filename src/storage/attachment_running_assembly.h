// The assembly that runs along with an inbound stream: the inbound chunk steps feed it each chunk
// they store, and the assembly of the finished file takes its partial file when it holds the
// whole content. Internal to the storage library; public headers never include it. Every call
// for a transfer is made under that transfer's lock (attachment_inbound_chunks.cpp); the table
// of running assemblies has a lock of its own, and each assembly's lane its own threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "storage/attachment_chunks_internal.h"

namespace halvo::storage::detail {

// An assembly that runs along with a transfer's stream (attachment_running_assembly.cpp): its
// lane's threads, its partial file in the transfer's chunk folder and the chunks it was handed.
// Dropping it stops the threads, closes the file and removes the partial one unless it was
// published.
struct RunningAssembly;
struct RunningAssemblyDeleter {
  void operator()(RunningAssembly* running) const noexcept;
};
using RunningAssemblyPtr = std::unique_ptr<RunningAssembly, RunningAssemblyDeleter>;

// Takes the transfer's running assembly out of the table, none when it has none. The caller
// drops it (the transfer ended, or its chunks no longer come in order) or finishes it.
[[nodiscard]] RunningAssemblyPtr take_running_assembly(const std::string& transfer_id);

// Hands a chunk just stored to its transfer's running assembly, starting one at the first
// chunk. A failure only drops the assembly: the chunk files are all there for the assembly at
// the end. A transfer whose chunks are each one chunk of the blob format gets a lane that seals
// them side by side.
void feed_running_assembly(const std::filesystem::path& chunk_dir, core::ByteView storage_key,
                           const std::string& transfer_id, const std::string& attachment_id,
                           std::int64_t chunk_size, std::int64_t chunk_count, std::int64_t index,
                           core::Bytes plain);

// Finishes a running assembly that holds every chunk into its partial file, and gives that
// file's path; none when it does not hold them all or its content is not the manifest's.
[[nodiscard]] std::optional<std::filesystem::path> finish_running_assembly(RunningAssembly& running,
                                                                           const InboundRow& row);

// The partial file was renamed into place (published): dropping the assembly no longer removes
// it.
void keep_running_assembly_file(RunningAssembly& running) noexcept;

}  // namespace halvo::storage::detail
