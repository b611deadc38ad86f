// The lookup of a name in a directory, by its exact spelling first and
// then without regard to case: the folded forms of names, the case-blind
// name index (NameIndex), the tables of scanned directories that lookup()
// keeps with the rules that tell when one may still answer, the folded
// hashes of a directory for the copy batch, and the giving back of the
// memory of large tables.
//
// The copy batch keeps a list of its own, 64-bit hashes sorted (copy.cpp),
// made here by folded_hashes(), rather than a NameIndex: it must answer
// for the target directory all through the batch, which renames its copies
// into that directory chunk after chunk, and a table of lookup() stops
// answering at the first rename (the directory's times change); the batch
// adds the names it puts there to its list instead. It needs no spelling,
// only "no name of this hash is there", and with 64 bits a name that is
// new is almost never looked up.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/host/host.h"

namespace host {

namespace {

// Case-blind scans of large directories are costly (one pass over every
// entry), so the name table of a scanned directory is kept while the
// directory provably stays unchanged. A settled table is made when the
// directory's modification and change times were at least two seconds old
// when the scan began; any later entry change, ours or another process's,
// then stamps a time that differs from the recorded one, even on a file
// system with coarse timestamps, and the table is dropped.
//
// A directory that changed just now (one that was renamed into place, or
// that this process is filling) gets a fresh table instead: it answers only
// for kFreshLife after its scan ended, so an answer from it is at most that
// much older than the scan itself, which, like any one pass over a
// directory, shows it as it was between the scan's start and end: as if the
// lookup had been made that much earlier. The life counts from the end, so that
// it does not shrink as the directory grows: a scan that takes longer than
// kFreshLife would otherwise leave a table too old to answer once, and every
// lookup of a run of moves would scan again. Names this process
// moves in itself are added to it (note_added), so a run of moves into one
// new directory, such as the CJK fonts carried into a swapped-in font
// directory, scans it once rather than once per move.
struct ScanTable {
  struct timespec mtim, ctim;
  bool fresh = false;
  struct timespec taken {};  // CLOCK_MONOTONIC at the scan's end (fresh tables)
  NameIndex index;
  std::uint64_t made = 0;    // order of the scans, for dropping the oldest
};

constexpr long kFreshLifeNs = 100L * 1000 * 1000;

struct timespec monotonic_now() {
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

bool still_fresh(const ScanTable& t) {
  const struct timespec now = monotonic_now();
  const long long age = (static_cast<long long>(now.tv_sec) - t.taken.tv_sec) * 1000000000LL +
                        (now.tv_nsec - t.taken.tv_nsec);
  return age >= 0 && age < kFreshLifeNs;
}

// At most this many tables, and before a scan those kept are cut to
// kKeptBytes, the oldest going first. Sixteen tables of every name kept
// 15 MB in a swap of two families of 100,000 fonts; now a table of that
// directory is 0.4 MB (the hashes alone, NameIndex), two of them stay
// together, and one that keeps every name (about 2.3 MB, asked for names
// in other cases) stays until the next scan of another directory.
constexpr std::size_t kMaxTables = 16;
constexpr std::size_t kKeptBytes = 2u << 20;
using Tables = std::map<std::pair<dev_t, ino_t>, ScanTable>;
Tables tables;
std::uint64_t tables_made = 0;

Tables::iterator drop(Tables::iterator it) {
  give_back(it->second.index.bytes());
  return tables.erase(it);
}

void drop(const std::pair<dev_t, ino_t>& key) {
  auto it = tables.find(key);
  if (it != tables.end()) drop(it);
}

// Makes room for one more table before a scan: drops the fresh tables whose
// life is over (they cannot answer again), then the oldest ones while more
// than kMaxTables - 1 or kKeptBytes are kept.
void make_room() {
  for (auto it = tables.begin(); it != tables.end();) {
    if (it->second.fresh && !still_fresh(it->second)) it = drop(it);
    else ++it;
  }
  for (;;) {
    std::size_t bytes = 0;
    auto oldest = tables.end();
    for (auto it = tables.begin(); it != tables.end(); ++it) {
      bytes += it->second.index.bytes();
      if (oldest == tables.end() || it->second.made < oldest->second.made) oldest = it;
    }
    if (oldest == tables.end() || (tables.size() < kMaxTables && bytes <= kKeptBytes)) return;
    drop(oldest);
  }
}

// Whether the table can still answer for its directory, whose status is
// now `ds`: the directory's times are those of the table, and a fresh
// table's life is not over.
bool answers(const ScanTable& t, const struct stat& ds) {
  return same_time(t.mtim, ds.st_mtim) && same_time(t.ctim, ds.st_ctim) && (!t.fresh || still_fresh(t));
}

// The table's directory has the times `now` after a change of this process.
// A settled table turns fresh: what another process might have changed at
// the same moment is covered only by the fresh table's short life, which
// starts now. False, and the table dropped, when that life is over.
bool restamp(Tables::iterator it, const struct stat& now) {
  ScanTable& t = it->second;
  if (!t.fresh) {
    t.fresh = true;
    t.taken = monotonic_now();
  }
  if (!still_fresh(t)) {
    drop(it);
    return false;
  }
  t.mtim = now.st_mtim;
  t.ctim = now.st_ctim;
  return true;
}

// An empty table for a scan of the directory with status `ds` that starts
// now.
ScanTable new_table(const struct stat& ds, bool every_name) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const bool settled = ds.st_mtim.tv_sec + 2 <= now.tv_sec && ds.st_ctim.tv_sec + 2 <= now.tv_sec;
  return ScanTable{ds.st_mtim, ds.st_ctim, !settled, {}, NameIndex(every_name), ++tables_made};
}

// One pass over the directory: the host name that `name` selects, and with
// `table` every name of the directory.
int scan(int dirfd, const std::string& name, std::string& best, ScanTable* table) {
  bool any = false;
  const int err = list_dir(dirfd, [&](const char* n) {
    if (table != nullptr) table->index.append(n);
    if (ascii::same_folded(n, name) && (!any || std::strcmp(n, best.c_str()) < 0)) {
      best = n;
      any = true;
    }
    return 0;
  });
  if (err != 0) return err;
  return any ? 0 : ENOENT;
}

// The host name that `name` selects in `dirfd` when no entry has its exact
// spelling.
int find_other_case(int dirfd, const std::string& name, std::string& best) {
  struct stat ds {};
  if (::fstat(dirfd, &ds) != 0) return errno;
  const auto key = std::make_pair(ds.st_dev, ds.st_ino);
  auto it = tables.find(key);
  bool every_name = false;
  if (it != tables.end()) {
    if (answers(it->second, ds)) {
      const int found = it->second.index.find(name, best);
      if (found >= 0) return found == 1 ? 0 : ENOENT;
      every_name = true;  // names in other cases are asked for here: keep them
    }
    drop(it);
  }
  make_room();
  ScanTable table = new_table(ds, every_name);
  int err = scan(dirfd, name, best, &table);
  table.index.sort();
  table.taken = monotonic_now();
  if (err == 0 || err == ENOENT) tables.emplace(key, std::move(table));
  return err;
}

}  // namespace

std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = ascii::fold(c);
  return out;
}

std::uint64_t folded_hash(std::string_view name) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (char c : name) h = (h ^ static_cast<unsigned char>(ascii::fold(c))) * 1099511628211ULL;
  return h;
}

namespace {

// A block of names; a place is its block times this plus the offset in it.
constexpr std::size_t kNameBlock = std::size_t{64} * 1024;

// Later names are sorted in once there are this many.
constexpr std::size_t kLaterNames = 64;

std::uint32_t hash32(std::string_view name) { return static_cast<std::uint32_t>(folded_hash(name)); }

}  // namespace

const char* NameIndex::at(std::uint32_t place) const {
  return blocks_[place / kNameBlock].c_str() + place % kNameBlock;
}

void NameIndex::append(const char* name) {
  if (names_ && !every_name_ && by_hash_.size() >= kNamesKept) {
    names_ = false;
    std::vector<std::string>().swap(blocks_);
    for (const auto& e : by_hash_) hashes_.push_back(e.first);
    decltype(by_hash_)().swap(by_hash_);
  }
  if (!names_) {
    hashes_.push_back(hash32(name));
    return;
  }
  const std::size_t len = std::strlen(name) + 1;  // at most 256: a block always takes one
  if (blocks_.empty() || blocks_.back().size() + len > kNameBlock) {
    blocks_.emplace_back();
    blocks_.back().reserve(kNameBlock);
  }
  const std::size_t place = (blocks_.size() - 1) * kNameBlock + blocks_.back().size();
  blocks_.back().append(name, len);
  by_hash_.emplace_back(hash32(name), static_cast<std::uint32_t>(place));
}

void NameIndex::sort() {
  if (names_) {
    for (const std::string& n : later_) append(n.c_str());
    later_.clear();
  }
  if (!names_) {
    const auto mid = hashes_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    std::sort(mid, hashes_.end());
    std::inplace_merge(hashes_.begin(), mid, hashes_.end());
    sorted_ = hashes_.size();
    return;
  }
  const auto mid = by_hash_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  std::sort(mid, by_hash_.end());
  std::inplace_merge(by_hash_.begin(), mid, by_hash_.end());
  sorted_ = by_hash_.size();
}

void NameIndex::insert(const char* name) {
  // Without the names, the later ones stay beside the hashes: a few moves.
  later_.emplace_back(name);
  if (names_ && later_.size() >= kLaterNames) sort();
}

int NameIndex::find(const std::string& name, std::string& best) const {
  const std::uint32_t h = hash32(name);
  if (!names_ && std::binary_search(hashes_.begin(), hashes_.begin() + static_cast<std::ptrdiff_t>(sorted_), h))
    return -1;
  const auto end = by_hash_.begin() + static_cast<std::ptrdiff_t>(names_ ? sorted_ : 0);
  const char* pick = nullptr;
  for (auto it = std::lower_bound(by_hash_.begin(), end, std::make_pair(h, std::uint32_t{0}));
       it != end && it->first == h; ++it) {
    const char* n = at(it->second);
    if (ascii::same_folded(n, name) && (pick == nullptr || std::strcmp(n, pick) < 0)) pick = n;
  }
  for (const std::string& n : later_)
    if (ascii::same_folded(n, name) && (pick == nullptr || std::strcmp(n.c_str(), pick) < 0)) pick = n.c_str();
  if (pick == nullptr) return 0;
  best = pick;
  return 1;
}

std::size_t NameIndex::bytes() const {
  std::size_t n = by_hash_.size() * sizeof by_hash_[0] + hashes_.size() * sizeof hashes_[0] +
                  later_.size() * sizeof(std::string);
  for (const std::string& b : blocks_) n += b.size();
  return n;
}

int folded_hashes(int dirfd, std::deque<std::uint64_t>& out) {
  const int err = list_dir(dirfd, [&](const char* n) {
    out.push_back(folded_hash(n));
    return 0;
  });
  std::sort(out.begin(), out.end());
  return err;
}

void forget_scans() {
  while (!tables.empty()) drop(tables.begin());
}

void forget_scan(const struct stat& st) { drop(std::make_pair(st.st_dev, st.st_ino)); }

namespace {
std::size_t given_back = 0;  // bytes freed since the last trim
}  // namespace

void give_back(std::size_t bytes) {
  given_back += bytes;
  if (given_back < kGiveBackBytes) return;
  given_back = 0;
  ::malloc_trim(0);
}

void note_added(int dirfd, const std::string& name) {
  if (tables.empty()) return;
  struct stat ds {};
  if (::fstat(dirfd, &ds) != 0) {
    forget_scans();
    return;
  }
  auto it = tables.find(std::make_pair(ds.st_dev, ds.st_ino));
  if (it != tables.end() && restamp(it, ds)) it->second.index.insert(name.c_str());
}

void note_dir_moved(const struct stat& st, int newdir, const std::string& name) {
  auto it = tables.find(std::make_pair(st.st_dev, st.st_ino));
  if (it == tables.end()) return;
  struct stat now {};
  if (::fstatat(newdir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino || !S_ISDIR(now.st_mode)) {
    drop(it);  // copied, not renamed: another directory
    return;
  }
  restamp(it, now);
}

void trim_tables(int dirfd) {
  constexpr std::size_t kLarge = 64u << 10;  // more than a table that keeps its names
  struct stat ds {};
  if (::fstat(dirfd, &ds) != 0) return;
  const auto key = std::make_pair(ds.st_dev, ds.st_ino);
  for (auto it = tables.begin(); it != tables.end();) {
    const bool other_large = it->first != key && it->second.index.bytes() >= kLarge;
    if (other_large || (it->second.fresh && !still_fresh(it->second))) it = drop(it);
    else ++it;
  }
}

namespace {
// The table begin_table started, with its directory.
std::pair<dev_t, ino_t> pending_key;
std::optional<ScanTable> pending;
}  // namespace

void begin_table(int dirfd) {
  pending.reset();
  struct stat ds {};
  if (::fstat(dirfd, &ds) != 0) return;
  const auto key = std::make_pair(ds.st_dev, ds.st_ino);
  auto it = tables.find(key);
  if (it != tables.end()) {
    if (answers(it->second, ds))
      return;  // the table there still answers
    drop(it);
  }
  make_room();
  pending_key = key;
  pending.emplace(new_table(ds, false));
}

void table_add(const char* name) {
  if (pending && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) pending->index.append(name);
}

void end_table(bool whole) {
  if (!pending) return;
  if (whole) {
    pending->index.sort();
    pending->taken = monotonic_now();
    tables.emplace(pending_key, std::move(*pending));
  } else {
    give_back(pending->index.bytes());
  }
  pending.reset();
}

void note_removed(int dirfd) {
  if (tables.empty()) return;
  struct stat ds {};
  if (::fstat(dirfd, &ds) != 0) {
    forget_scans();
    return;
  }
  drop(std::make_pair(ds.st_dev, ds.st_ino));
}

int lookup(int dirfd, const std::string& name, std::string& found, struct stat& st) {
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    found = name;
    return 0;
  }
  if (errno != ENOENT) return errno;
  std::string best;
  if (int err = find_other_case(dirfd, name, best)) return err;
  if (::fstatat(dirfd, best.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since the table was made: look again, the slow way.
    forget_scans();
    if (int err = find_other_case(dirfd, name, best)) return err;
    if (::fstatat(dirfd, best.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  found = best;
  return 0;
}

}  // namespace host
