#include "app/loop/exchange_common.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "core/files/paths.h"

namespace nolvane::app::detail {

std::optional<CoreLock> relock_same_client(SharedCore& core, ClientMark mark) {
  CoreLock lock = lock_app_state(core);
  if (!lock->device && (lock->busy || lock->backup_running)) {
    lock.unlock();
    lock = lock_when_idle(core);
  }
  if (!lock->device || mark_of(*lock->device) != mark) return std::nullopt;
  return lock;
}

expected<expected<Bytes, std::string>, std::string> hash_on_pool(ExchangeRun& run,
                                                                 const std::filesystem::path& path) {
  const auto& hash = run.options().hash;
  try {
    // The digest comes back through `digest` rather than as the task's value:
    // GCC 12 warns falsely of a free of a non-heap object where the pool's
    // packaged_task takes an expected<Bytes, std::string> from its function.
    expected<Bytes, std::string> digest;
    run.pools().run_blocking(
        [&hash, &path, &digest] { digest = hash ? hash(path) : core::files::hash_file(path); });
    return digest;
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  } catch (...) {
    return unexpected(std::string("an unknown failure"));
  }
}

expected<void, std::string> ensure_private_file(const std::filesystem::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) return {};
  return core::files::create_private_file(path);
}

std::uint64_t length_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

void remove_files(const std::vector<std::filesystem::path>& paths) {
  for (const std::filesystem::path& path : paths) core::files::remove_file_if_present(path);
}

}  // namespace nolvane::app::detail
