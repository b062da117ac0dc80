#include "app/change_safety/walk.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::trash_tool::walk {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- tunables ----

std::uint32_t Tunable::get() {
  return value_.get_or_init([this] { return env::read_or_default(setting_); });
}

std::expected<void, std::string> Tunable::init() {
  auto value = env::read_setting(env::environment, setting_);
  if (!value) return std::unexpected(value.error());
  value_.set(*value);
  return {};
}

#define ZARN_TUNABLE(fn, name, def, lo, hi) \
  Tunable& fn() {                           \
    static Tunable t({name, def, lo, hi});  \
    return t;                               \
  }
ZARN_TUNABLE(BUDGET, "ZARN_CACHE_PREVIEW_TIMEOUT_SECONDS", 20, 2, 300)
ZARN_TUNABLE(SIZE_WALK_ENTRIES, "ZARN_SIZE_WALK_MAX_ENTRIES", 50000, 1000, 10000000)
ZARN_TUNABLE(DISK_WALK_ENTRIES, "ZARN_DISK_SCAN_MAX_ENTRIES", 20000000, 100000, 200000000)
ZARN_TUNABLE(POOL_THREADS, "ZARN_WALK_POOL_THREADS", 24, 4, 256)
ZARN_TUNABLE(CACHE_MOVE_ITEMS, "ZARN_CACHE_MOVE_MAX_ITEMS", 50, 1, 200)
ZARN_TUNABLE(CACHE_MIN_MB, "ZARN_CACHE_MIN_ITEM_MB", 1, 0, 1024)
ZARN_TUNABLE(DISK_BUDGET, "ZARN_DISK_SCAN_TIMEOUT_SECONDS", 60, 5, 1800)
#undef ZARN_TUNABLE

std::expected<void, std::string> init_settings() {
  for (Tunable* t : {&BUDGET(), &SIZE_WALK_ENTRIES(), &DISK_WALK_ENTRIES(), &POOL_THREADS(),
                     &CACHE_MOVE_ITEMS(), &CACHE_MIN_MB(), &DISK_BUDGET()}) {
    if (auto r = t->init(); !r) return r;
  }
  return {};
}

std::chrono::seconds preview_budget() { return std::chrono::seconds(BUDGET().get()); }
std::chrono::seconds disk_budget() { return std::chrono::seconds(DISK_BUDGET().get()); }

// ---- the real file system ----

Result<std::vector<fs::path>> RealFs::list(const fs::path& dir) const {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  std::vector<fs::path> out;
  std::string base = dir.native();
  if (base.empty() || base.back() != '/') base += '/';
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    out.emplace_back(base + n);
  }
  ::closedir(d);
  return out;
}

Result<Meta> RealFs::meta(const fs::path& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  Meta m;
  m.len = static_cast<std::uint64_t>(st.st_size);
  m.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512u;
  m.is_dir = S_ISDIR(st.st_mode);
  m.is_symlink = S_ISLNK(st.st_mode);
  return m;
}

std::shared_ptr<const Fs> real_fs() {
  static const auto fs = std::make_shared<const RealFs>();
  return fs;
}

// ---- the pool ----

struct Pool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> idle{0};
  std::size_t cap = 0;
};

Pool::Pool(std::size_t cap) : state_(std::make_shared<State>()) { state_->cap = cap; }

Pool& Pool::get() {
  static Pool pool(POOL_THREADS().get());
  return pool;
}

std::size_t Pool::started() const { return state_->started.load(); }
std::size_t Pool::cap() const { return state_->cap; }

void Pool::worker(std::shared_ptr<State> state) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(state->mutex);
      while (state->queue.empty()) {
        ++state->idle;
        state->wake.wait(lock);
        --state->idle;
      }
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    job();
  }
}

namespace {

struct WorkerStart {
  std::shared_ptr<void> state;
  void (*body)(std::shared_ptr<void>);
};

void* run_worker(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  start->body(std::move(start->state));
  return nullptr;
}

// A detached thread with a 2 MiB stack; false when the system refuses one.
bool start_thread(std::shared_ptr<void> state, void (*body)(std::shared_ptr<void>)) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 2u * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new WorkerStart{std::move(state), body};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_worker, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  return true;
}

}  // namespace

void Pool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(job));
  }
  if (state_->idle.load() == 0) {
    std::size_t n = state_->started.load();
    while (n < state_->cap) {
      if (state_->started.compare_exchange_weak(n, n + 1)) {
        auto body = [](std::shared_ptr<void> s) { worker(std::static_pointer_cast<State>(s)); };
        // A refused thread is given back; the job waits for a running worker
        // or, with none, is answered Unknown by its caller's deadline.
        if (!start_thread(state_, body)) --state_->started;
        break;
      }
    }
  }
  state_->wake.notify_one();
}

// ---- protected locations ----

namespace {

constexpr std::string_view kContainers[] = {"containers", "group containers", "daemon containers",
                                            "application scripts"};
constexpr std::string_view kPrivacy[] = {
    "desktop",
    "documents",
    "downloads",
    "movies",
    "music",
    "pictures",
    "library/mail",
    "library/messages",
    "library/safari",
    "library/calendars",
    "library/reminders",
    "library/cookies",
    "library/homekit",
    "library/metadata",
    "library/suggestions",
    "library/mobile documents",
    "library/biome",
    "library/identityservices",
    "library/accounts",
    "library/application support/addressbook",
    "library/application support/callhistorydb",
    "library/application support/com.apple.tcc",
    "library/application support/mobilesync",
    "library/application support/clouddocs",
    "library/application support/facetime",
    "library/application support/knowledge",
};

constexpr std::string_view kDataPrefix = "/system/volumes/data";

std::string drop_data_prefix(std::string text) {
  for (;;) {
    if (text == kDataPrefix) return "/";
    if (text.size() > kDataPrefix.size() && text.starts_with(kDataPrefix) &&
        text[kDataPrefix.size()] == '/') {
      text.erase(0, kDataPrefix.size());
      continue;
    }
    return text;
  }
}

std::vector<std::string> split_rel(std::string_view rest) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= rest.size()) {
    auto j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    auto piece = rest.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

bool matches_protected(const std::vector<std::string>& rel, bool containers_only) {
  if (rel.size() >= 2 && rel[0] == "library" &&
      std::find(std::begin(kContainers), std::end(kContainers), rel[1]) != std::end(kContainers))
    return true;
  if (containers_only) return false;
  for (auto row : kPrivacy) {
    auto pieces = split_rel(row);
    if (rel.size() >= pieces.size() && std::equal(pieces.begin(), pieces.end(), rel.begin()))
      return true;
  }
  return false;
}

std::optional<std::string> canonical_text(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c.string();
}

// The home as given and its canonical form, worked out once per walk.
std::vector<std::string> home_bases(std::string_view home) {
  std::vector<std::string> bases{std::string(home)};
  if (!home.empty())
    if (auto c = canonical_text(fs::path(home))) bases.push_back(*c);
  return bases;
}

bool protected_for(const std::vector<std::string>& candidates,
                   const std::vector<std::string>& bases, bool containers_only) {
  for (const auto& candidate : candidates)
    for (const auto& base : bases)
      if (auto rel = rel_components(candidate, base);
          rel && matches_protected(*rel, containers_only))
        return true;
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> rel_components(const fs::path& path,
                                                       std::string_view base) {
  std::string p =
      drop_data_prefix(tools::text_norm::to_lower(tools::text::from_utf8_lossy(path.native())));
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  b = drop_data_prefix(tools::text_norm::to_lower(tools::text::from_utf8_lossy(b)));
  if (!p.starts_with(b)) return std::nullopt;
  if (p.size() == b.size()) return std::vector<std::string>{};
  if (p[b.size()] != '/') return std::nullopt;
  return split_rel(std::string_view(p).substr(b.size()));
}

bool protected_location(const fs::path& path, std::string_view home, bool enabled,
                        bool containers_only) {
  if (!enabled) return false;
  std::vector<std::string> candidates{path.string()};
  if (auto c = canonical_text(path)) candidates.push_back(*c);
  return protected_for(candidates, home_bases(home), containers_only);
}

bool skip_entry(const Fs& fs, const fs::path& folder, const fs::path& entry, std::string_view home,
                bool thorough) {
  auto meta = fs.meta(entry);
  if (!meta) {
    if (!thorough) return false;
  } else {
    if (meta->is_symlink) return true;
    if (!thorough) return false;
  }
  if (protected_location(entry, home, true, false)) return true;
  auto rel = rel_components(folder, home);
  if (rel && *rel == std::vector<std::string>{"library", "caches"}) {
    const std::string name = entry.filename().string();
    if (tools::text_norm::to_lower(name).starts_with("com.apple.")) return true;
    if (fs.meta(fs::path(home) / "Library/Containers" / name)) return true;
    return false;
  }
  return false;
}

// ---- measuring ----

namespace {

// An unbounded many-to-one channel; the receiver learns when every sender
// has gone.
template <class T>
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {
    std::lock_guard lock(ch_->mutex);
    ++ch_->senders;
  }
  Sender(const Sender& other) : Sender(other.ch_) {}
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    {
      std::lock_guard lock(ch_->mutex);
      --ch_->senders;
    }
    ch_->ready.notify_all();
  }
  void send(T value) {
    {
      std::lock_guard lock(ch_->mutex);
      ch_->items.push_back(std::move(value));
    }
    ch_->ready.notify_all();
  }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

// Waits for one item until the deadline; nothing on time-out or when every
// sender has gone with nothing left.
template <class T>
std::optional<T> receive(Channel<T>& ch, Clock::time_point deadline) {
  std::unique_lock lock(ch.mutex);
  ch.ready.wait_until(lock, deadline, [&] { return !ch.items.empty() || ch.senders == 0; });
  if (ch.items.empty()) return std::nullopt;
  T value = std::move(ch.items.front());
  ch.items.pop_front();
  return value;
}

Size walk_one(const Fs& fs, const fs::path& root, const WalkOptions& options,
              Clock::time_point deadline) {
  const auto bases = home_bases(options.home);
  const std::string root_text = root.string();
  const auto root_canonical = canonical_text(root);
  auto candidates_of = [&](const fs::path& p, std::string_view rel) {
    std::vector<std::string> c{p.string()};
    // Below the root nothing is a link that was followed, so the canonical
    // form is the root's followed by the same names.
    if (root_canonical)
      c.push_back(rel.empty() ? *root_canonical : *root_canonical + std::string(rel));
    return c;
  };
  if (options.skip_protected &&
      protected_for(candidates_of(root, ""), bases, options.protected_root_ok))
    return Size::unknown();
  const bool root_protected =
      options.skip_protected && protected_for(candidates_of(root, ""), bases, false);

  std::uint64_t total = 0;
  std::uint64_t count = 0;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    if (Clock::now() >= deadline) return Size::unknown();
    fs::path path = std::move(stack.back());
    stack.pop_back();
    if (++count > options.max_entries) return Size::too_many();
    auto meta = fs.meta(path);
    if (!meta) continue;
    if (meta->is_symlink || !meta->is_dir) {
      total += options.allocated_size ? meta->allocated : meta->len;
      continue;
    }
    const std::string& text = path.native();
    const bool is_root = text == root_text;
    if (!is_root && options.skip_protected) {
      std::string rel(std::string_view(text).substr(std::min(root_text.size(), text.size())));
      if (!rel.starts_with('/')) rel.insert(rel.begin(), '/');
      if (protected_for(candidates_of(path, rel), bases, root_protected)) continue;
    }
    auto listed = fs.list(path);
    if (!listed) continue;
    for (auto& entry : *listed) stack.push_back(std::move(entry));
  }
  return Size::exact(total);
}

}  // namespace

std::vector<Size> measure_all(std::shared_ptr<const Fs> fs, const std::vector<fs::path>& paths,
                              const WalkOptions& options, Budget budget) {
  Pool& pool = Pool::get();
  std::vector<Size> out(paths.size(), Size::unknown());
  if (paths.empty()) return out;
  const auto deadline = Clock::now() + budget;
  using Pair = std::pair<std::size_t, Size>;
  auto channel = std::make_shared<Channel<Pair>>();
  {
    Sender<Pair> sender(channel);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      pool.submit([fs, path = paths[i], options, deadline, i, tx = sender]() mutable {
        if (Clock::now() >= deadline) return;
        tx.send({i, walk_one(*fs, path, options, deadline)});
      });
    }
  }
  for (std::size_t got = 0; got < paths.size(); ++got) {
    auto pair = receive(*channel, deadline);
    if (!pair) break;
    out[pair->first] = pair->second;
  }
  return out;
}

std::optional<Result<std::vector<fs::path>>> list_within(std::shared_ptr<const Fs> fs,
                                                         const fs::path& dir, Budget budget) {
  Pool& pool = Pool::get();
  const auto deadline = Clock::now() + budget;
  using Listed = Result<std::vector<fs::path>>;
  auto channel = std::make_shared<Channel<Listed>>();
  {
    Sender<Listed> sender(channel);
    pool.submit([fs, dir, deadline, tx = sender]() mutable {
      if (Clock::now() >= deadline) return;
      tx.send(fs->list(dir));
    });
  }
  auto got = receive(*channel, deadline);
  if (!got) return std::nullopt;
  return std::move(*got);
}

namespace {

WalkOptions disk_options(std::string home) {
  WalkOptions o;
  o.home = std::move(home);
  o.max_entries = DISK_WALK_ENTRIES().get();
  o.skip_protected = true;
  o.protected_root_ok = false;
  o.allocated_size = true;
  return o;
}

std::string env_home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::uint64_t kb_up(std::uint64_t bytes) { return bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0); }

}  // namespace

std::pair<std::vector<ChildSize>, std::size_t> children_sizes_kb(const fs::path& dir) {
  const std::string home = env_home();
  const auto options = disk_options(home);
  const auto fs = real_fs();
  auto listed = list_within(fs, dir, disk_budget());
  if (!listed || !*listed) return {{}, 1};
  std::size_t left_out = 0;
  std::vector<fs::path> kept;
  for (auto& entry : **listed) {
    if (skip_entry(*fs, dir, entry, home, true))
      ++left_out;
    else
      kept.push_back(std::move(entry));
  }
  auto sizes = measure_all(fs, kept, options, disk_budget());
  std::vector<ChildSize> rows;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (auto bytes = sizes[i].exact_bytes())
      rows.push_back({kept[i], kb_up(*bytes)});
    else
      ++left_out;
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ChildSize& a, const ChildSize& b) { return a.kb > b.kb; });
  return {std::move(rows), left_out};
}

std::optional<std::uint64_t> total_kb(const fs::path& path) { return total_kb_all({path})[0]; }

std::vector<std::optional<std::uint64_t>> total_kb_all(const std::vector<fs::path>& paths) {
  const auto sizes = measure_all(real_fs(), paths, disk_options(env_home()), disk_budget());
  std::vector<std::optional<std::uint64_t>> out;
  for (const auto& size : sizes) {
    if (auto bytes = size.exact_bytes())
      out.push_back(kb_up(*bytes));
    else
      out.push_back(std::nullopt);
  }
  return out;
}

}  // namespace zarn::trash_tool::walk
