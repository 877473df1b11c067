// Pasted files through FUSE 3: one read-only mount per process, one folder
// per offer holding the offer's tree with its final sizes, and reads that
// wait for their bytes. Served by libfuse's multi-threaded loop on threads of
// its own, so one waiting read never holds up another.
#define FUSE_USE_VERSION 35
#include "platform/virtual_files.hpp"

#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace platform {
namespace {

constexpr std::size_t kPiece = 61'440;

struct Node {
  bool folder = true;
  std::uint64_t size = 0;
  std::size_t index = 0;
  std::shared_ptr<PasteSource> source;
  timespec offered{};  // when the offer holding it was added
};

struct OpenFile {
  std::shared_ptr<PasteSource> source;
  std::size_t index = 0;
  std::uint64_t size = 0;
};

struct Tree {
  std::shared_mutex mutex;
  // Files open now, owned here so that those still open at unmount (whose
  // release never comes) let go of their source too.
  std::mutex open_mutex;
  std::map<OpenFile*, std::unique_ptr<OpenFile>> open;
  std::map<std::string, Node> nodes;                          // by path below the mount
  std::map<std::string, std::vector<std::string>> children;   // names by folder path
  std::uint64_t next_offer = 0;
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  timespec mounted{};  // the root's time
};

Tree& tree() { return *static_cast<Tree*>(fuse_get_context()->private_data); }

int error_of(PasteError e) { return e == PasteError::Cancelled ? -ECANCELED : -EIO; }

void fill_stat(const Tree& t, const Node& n, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = t.uid;
  st->st_gid = t.gid;
  st->st_atim = st->st_mtim = st->st_ctim = n.offered;
  // The modes of ordinary files and folders, so that copies taken from here
  // can be changed like any others; the mount itself still refuses writes,
  // and its parent folder (0700) keeps other users out.
  if (n.folder) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(n.size);
    st->st_blocks = static_cast<blkcnt_t>((n.size + 511) / 512);
    st->st_blksize = 131072;
  }
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
  Tree& t = tree();
  std::shared_lock lock(t.mutex);
  auto it = t.nodes.find(path);
  if (it == t.nodes.end()) return -ENOENT;
  fill_stat(t, it->second, st);
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
  Tree& t = tree();
  std::shared_lock lock(t.mutex);
  auto node = t.nodes.find(path);
  if (node == t.nodes.end()) return -ENOENT;
  if (!node->second.folder) return -ENOTDIR;
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  auto kids = t.children.find(path);
  if (kids != t.children.end())
    for (const auto& name : kids->second) filler(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  OpenFile file;
  {
    Tree& t = tree();
    std::shared_lock lock(t.mutex);
    auto it = t.nodes.find(path);
    if (it == t.nodes.end()) return -ENOENT;
    if (it->second.folder) return -EISDIR;
    file = OpenFile{it->second.source, it->second.index, it->second.size};
  }
  // An empty file opens once it is complete; the others at once.
  if (auto ready = file.source->wait_file(file.index); !ready) return error_of(ready.error());
  auto owned = std::make_unique<OpenFile>(std::move(file));
  OpenFile* handle = owned.get();
  {
    Tree& t = tree();
    std::lock_guard lock(t.open_mutex);
    t.open.emplace(handle, std::move(owned));
  }
  fi->fh = reinterpret_cast<std::uint64_t>(handle);
  fi->direct_io = 1;  // every read comes here: no short page fills
  fi->keep_cache = 0;
  return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  auto* file = reinterpret_cast<OpenFile*>(fi->fh);
  if (offset < 0) return -EINVAL;
  std::uint64_t position = static_cast<std::uint64_t>(offset);
  if (position >= file->size) {
    // The end, but only once the file is finished: an unfinished file never
    // reports it, so this waits for the file's completion (or failure).
    auto end = file->source->read_at(file->index, position, {});
    if (!end) return error_of(end.error());
    return 0;
  }
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, file->size - position));
  std::size_t total = 0;
  // Every read is filled: an early short read would look like the end.
  while (total < wanted) {
    const std::size_t n = std::min(wanted - total, kPiece);
    auto got = file->source->read_at(file->index, position,
                                     {reinterpret_cast<std::uint8_t*>(buf) + total, n});
    if (!got) return error_of(got.error());
    if (*got == 0 || *got > n) return -EIO;
    total += *got;
    position += *got;
  }
  return static_cast<int>(total);
}

int fs_release(const char*, fuse_file_info* fi) {
  Tree& t = tree();
  std::unique_ptr<OpenFile> closed;
  {
    std::lock_guard lock(t.open_mutex);
    auto it = t.open.find(reinterpret_cast<OpenFile*>(fi->fh));
    if (it != t.open.end()) {
      closed = std::move(it->second);
      t.open.erase(it);
    }
  }
  return 0;
}

int fs_refuse_write(const char*, const char*, size_t, off_t, fuse_file_info*) { return -EROFS; }

void* fs_init(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 0;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

const fuse_operations kOperations = [] {
  fuse_operations ops{};
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.release = fs_release;
  ops.write = fs_refuse_write;
  ops.init = fs_init;
  return ops;
}();

bool run_quietly(const char* program, std::initializer_list<const char*> args) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (auto* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    ::execvp(program, argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have_fusermount() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/fusermount3";
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

class FuseMount final : public PasteMount {
 public:
  FuseMount(std::string folder, fuse* f, std::unique_ptr<Tree> t)
      : folder_(std::move(folder)), fuse_(f), tree_(std::move(t)) {
    thread_ = std::thread([this] {
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_clone_fd(config, 0);
      fuse_loop_cfg_set_max_threads(config, 16);
      (void)fuse_loop_mt(fuse_, config);
      fuse_loop_cfg_destroy(config);
    });
  }

  ~FuseMount() override {
    // Releases of files just closed are still on their way: let them in for
    // a moment, so their requests end before the loop does.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(tree_->open_mutex);
        if (tree_->open.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop's threads wait in reads of the FUSE device and see the exit
    // only with their next request: a look at the mount's root makes one.
    // Unmounting alone would not wake them while any program still keeps a
    // file open or its working folder in the mount (the unmount is lazy),
    // and the stop would wait for that program. With the loop ended, the
    // unmount closes the device, which cuts such programs off at once.
    // The look runs on a thread of its own: when a request already in
    // flight ended the loop, nothing answers it until that close.
    fuse_exit(fuse_);
    std::thread([folder = folder_] {
      struct stat st {};
      (void)::stat(folder.c_str(), &st);
    }).detach();
    thread_.join();
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
  }

  Result<std::string> add_offer(std::vector<PasteEntry> entries, std::shared_ptr<PasteSource> source) override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::unique_lock lock(tree_->mutex);
    const std::string name = std::to_string(++tree_->next_offer);
    const std::string base = "/" + name;
    tree_->nodes[base] = Node{.offered = now};
    tree_->children["/"].push_back(name);
    std::size_t index = 0;
    for (auto& e : entries) {
      const std::string path = base + "/" + e.relative_path;
      // Folders on the way that the list did not name come first.
      for (auto slash = path.find('/', base.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (tree_->nodes.try_emplace(parent, Node{.offered = now}).second) add_child(parent);
      }
      Node node{e.is_folder, e.is_folder ? 0 : e.size, index++, e.is_folder ? nullptr : source, now};
      auto [it, fresh] = tree_->nodes.insert_or_assign(path, std::move(node));
      if (fresh) add_child(path);
    }
    return folder_ + base;
  }

  void remove_offer(const std::string& path) override {
    if (path.size() <= folder_.size() || path.compare(0, folder_.size(), folder_) != 0) return;
    const std::string base = path.substr(folder_.size());
    std::unique_lock lock(tree_->mutex);
    std::erase_if(tree_->nodes, [&](const auto& n) { return n.first == base || n.first.starts_with(base + "/"); });
    std::erase_if(tree_->children, [&](const auto& n) { return n.first == base || n.first.starts_with(base + "/"); });
    std::erase(tree_->children["/"], base.substr(1));
  }

 private:
  void add_child(const std::string& path) {
    const auto slash = path.rfind('/');
    tree_->children[slash == 0 ? "/" : path.substr(0, slash)].push_back(path.substr(slash + 1));
  }

  std::string folder_;
  fuse* fuse_;
  std::unique_ptr<Tree> tree_;
  std::thread thread_;
};

bool make_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  return ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

std::optional<std::string> paste_mount_folder() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || *runtime_dir != '/') return std::nullopt;
  return std::string(runtime_dir) + "/wickerfrond/paste";
}

Result<std::unique_ptr<PasteMount>> mount_paste_folder(const std::string& folder) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !have_fusermount()) return fail(UserErrorKind::Files);
  const auto slash = folder.rfind('/');
  if (slash == std::string::npos || slash == 0) return fail(UserErrorKind::Files);
  if (!make_private_folder(folder.substr(0, slash))) return fail(UserErrorKind::Files);
  // A mount left by a run that crashed answers "not connected": detach it.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOTCONN) {
    if (::umount2(folder.c_str(), MNT_DETACH) != 0) (void)run_quietly("fusermount3", {"-u", "-z", "-q", folder.c_str()});
  }
  if (!make_private_folder(folder)) return fail(UserErrorKind::Files);

  auto t = std::make_unique<Tree>();
  ::clock_gettime(CLOCK_REALTIME, &t->mounted);
  t->nodes["/"] = Node{.offered = t->mounted};
  const char* argv[] = {"wickerfrond", "-o", "ro,auto_unmount,fsname=wickerfrond,subtype=paste,noatime", nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fuse* f = fuse_new(&args, &kOperations, sizeof kOperations, t.get());
  fuse_opt_free_args(&args);
  if (!f) return fail(UserErrorKind::Files);
  if (fuse_mount(f, folder.c_str()) != 0) {
    fuse_destroy(f);
    return fail(UserErrorKind::Files);
  }
  return std::unique_ptr<PasteMount>(std::make_unique<FuseMount>(folder, f, std::move(t)));
}

}  // namespace platform
