// File channel between two namespaced hosts joined by veth (scripts/netns-
// hosts.sh), the sender in one process on host 1 and the receiver in another
// on host 2. Staging on tmpfs and on a file-backed ext4 mount, quiet and with
// one busy loop per core competing; each figure beside scp (chacha20-poly1305)
// over the same link to an sshd on host 2 in the same run. Prints throughput,
// CPU seconds per GiB on each side, the load, and each ratio with its target.
//
// Each figure is the median of a few rounds, scp and ours taking turns, since
// scp alone varies by a third from one copy to the next here.
//
// Needs root (namespaces, a loop mount). Environment: WF_BENCH_MIB (the big
// file, default 1024), WF_BENCH_TREE (files in the small-file tree, default
// 10000), WF_BENCH_RUNS (which runs, default all: any of "quiet", "loaded",
// "tree", separated by commas), WF_BENCH_ROUNDS (rounds per figure, default 3).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/manifest.hpp"
#include "files/transport.hpp"
#include "runtime/task.hpp"
#include "transfer_support.hpp"

#ifndef WF_SOURCE_DIR
// Scripts are looked up under WF_SOURCE_DIR, which defaults to the current directory when the
// build does not define it.
#define WF_SOURCE_DIR "."
#endif

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace bench;
using namespace std::chrono_literals;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Returns the three load averages from /proc/loadavg with one decimal each, or zeros if the file
// cannot be read.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", one, five, fifteen);
  return buf;
}

void write_random_file(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  std::vector<char> block(1 << 20);
  // The seed is mixed into the xorshift state, so the big file (seed 1) and each tree file (seed
  // 100 + i) get different content.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ (seed * 0xD1B54A32D192ED03ULL);
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    // Fills the 1 MiB block 8 bytes at a time from the advancing state, so no block repeats an
    // earlier one.
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    const auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Moves the calling (single-threaded) process into host `index`'s network.
bool enter_host(const std::string& ns, int index) {
  // The namespace is <ns>-h<index> under /var/run/netns, matching the names that Hosts passes to
  // the netns script.
  const std::string path = "/var/run/netns/" + ns + "-h" + std::to_string(index);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Callers run this first in a freshly forked child, before any socket or io_context exists, so
  // every later socket belongs to this host's network.
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// One busy loop per core, until stopped.
struct CompetingLoad {
  // Pids of the spinning children, which stop() kills and reaps.
  std::vector<pid_t> pids;
  void start() {
    // hardware_concurrency may return 0, in which case no spinner starts.
    const unsigned n = std::thread::hardware_concurrency();
    for (unsigned i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile std::uint64_t x = 0;
        // The child never leaves this loop; volatile keeps the increment from being optimised
        // away.
        for (;;) x = x + 1;
      }
      if (pid > 0) pids.push_back(pid);
    }
    // Waits one second so the spinners are scheduled and the load is in place before anything is
    // measured.
    std::this_thread::sleep_for(1s);
  }
  void stop() {
    // Every spinner is killed first and then waited for, so none is left as a zombie; clear()
    // makes the destructor's second stop() do nothing.
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    pids.clear();
  }
  ~CompetingLoad() { stop(); }
};

// Figures for one run. Each CPU figure is measured inside its own process, and ok requires both
// processes to report 255.
struct Figures {
  bool ok = false;
  double seconds = 0;
  double send_cpu = 0;
  double recv_cpu = 0;
};

// Appends a newline and writes the line in one call; the result of write is discarded.
void write_line(int fd, const std::string& s) {
  const std::string line = s + "\n";
  (void)!::write(fd, line.data(), line.size());
}

// Reads until end-of-file or an error, retrying on EINTR. End-of-file on a pipe arrives only after
// every write end of that pipe is closed.
std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sender process on host 1: serves the selection, hands the offer to the
// receiver through `offer_fd`, reports "status cpu" on `result_fd`.
[[noreturn]] void sender_process(const std::string& ns, const std::shared_ptr<const files::OutgoingSelection>& selection,
                                 const database::SharedIdentity& self, const database::SharedIdentity& peer,
                                 int offer_fd, int result_fd) {
  // Exit code 3 if host 1 cannot be entered. The parent then parses no status, so the run counts
  // as failed.
  if (!enter_host(ns, 1)) _exit(3);
  const double cpu0 = cpu_seconds();
  asio::io_context io;
  // The offer travels as one line, "port token transfer_id event_id". Closing offer_fd right after
  // gives the receiver end-of-file, which ends its read_all.
  auto send_offer = [offer_fd](protocol::Body body) -> runtime::Task<bool> {
    const auto& o = std::get<protocol::Body::FileOffer>(body.value);
    write_line(offer_fd, std::to_string(o.port) + " " + o.token + " " + o.transfer_id + " " + o.event_id);
    ::close(offer_fd);
    co_return true;
  };
  std::uint8_t served = 0;
  serve(io, self, peer->device_id, send_offer, asio::ip::make_address("10.77.0.2"), selection, served);
  // Runs until the serve finishes and `served` holds its result byte.
  io.run();
  std::ostringstream out;
  // Writes the "status cpu" line that transfer() parses.
  out << static_cast<int>(served) << " " << (cpu_seconds() - cpu0);
  write_line(result_fd, out.str());
  // _exit skips the destructors and exit handlers inherited through fork, such as the parent's
  // Hosts and Ext4Mount cleanups.
  _exit(0);
}

// Receiver process on host 2: receives into `cache` while a paster reads every
// file from offset 0 as it arrives; reports "status seconds cpu". The clock
// stops once the paste has read everything: the staged copy is deleted only
// after that, as the program keeps it until the clipboard lets it go.
[[noreturn]] void receiver_process(const std::string& ns, const fs::path& cache, const database::SharedIdentity& self,
                                   const database::SharedIdentity& peer, int offer_fd, int result_fd) {
  if (!enter_host(ns, 2)) _exit(3);
  // Blocks until the sender closes its write end after writing the offer line.
  std::istringstream offer_line(read_all(offer_fd));
  protocol::Body::FileOffer offer;
  offer_line >> offer.port >> offer.token >> offer.transfer_id >> offer.event_id;
  // An empty token means no offer line arrived, so the process exits with 4 and writes no result
  // line.
  if (offer.token.empty()) _exit(4);
  const double cpu0 = cpu_seconds();
  // Timing starts only once the offer is in hand.
  const auto start = Clock::now();
  asio::io_context io;
  runtime::BlockingPool pool(2);
  auto [events_tx, events_rx] = runtime::channel<files::TransferEvent>(64);
  std::thread paster;
  std::shared_ptr<files::ProgressiveReceive> staged;
  std::uint8_t result = 0;
  auto controller = [&]() -> asio::awaitable<void> {
    auto args = receive_args(self, peer->device_id, offer, asio::ip::make_address("10.77.0.1"), cache.string(),
                             events_tx, pool);
    const PasteStart paste = [&](const std::shared_ptr<files::ProgressiveReceive>& receive) {
      // Keeps the staged transfer alive past the receive, until timing has stopped.
      staged = receive;
      paster = std::thread([receive] {
        std::vector<std::uint8_t> buf(files::FILE_CHUNK_SIZE);
        const auto& entries = receive->manifest().entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (entries[i].kind != protocol::EntryKind::File) continue;
          // Waits until file i is ready; if the wait fails, the paster stops without reading the
          // remaining files.
          if (!receive->wait_file(i)) return;
          for (std::uint64_t off = 0;;) {
            auto n = receive->read_at(i, off, buf);
            if (!n || *n == 0) break;
            off += *n;
          }
        }
      });
    };
    result = co_await receive_as_controller(std::move(args), events_rx, paste);
  };
  asio::co_spawn(io, controller(), asio::detached);
  io.run();
  // The paster is joined before the clock is read, so the figure includes reading every file.
  if (paster.joinable()) paster.join();
  const double seconds = seconds_since(start);
  const double cpu = cpu_seconds() - cpu0;
  // Released only after timing has stopped, so deleting the staged copy is not counted.
  staged.reset();
  std::ostringstream out;
  out << static_cast<int>(result) << " " << seconds << " " << cpu;
  write_line(result_fd, out.str());
  _exit(0);
}

Figures transfer(const std::string& ns, const std::shared_ptr<const files::OutgoingSelection>& selection,
                 const fs::path& cache, const database::SharedIdentity& sender,
                 const database::SharedIdentity& receiver) {
  int offer_pipe[2], send_result[2], recv_result[2];
  // O_CLOEXEC keeps the pipes out of any program a child execs. If a pipe cannot be made, the
  // default Figures are returned, with ok false.
  if (pipe2(offer_pipe, O_CLOEXEC) || pipe2(send_result, O_CLOEXEC) || pipe2(recv_result, O_CLOEXEC)) return {};
  // Flushing before fork keeps buffered stdout text from being duplicated into the children.
  std::fflush(stdout);
  const pid_t s = fork();
  // In the sender child, the unused ends are closed. The receiver child must not keep
  // offer_pipe[1] open, or its read of the offer would never reach end-of-file.
  if (s == 0) {
    ::close(offer_pipe[0]);
    ::close(recv_result[1]);
    sender_process(ns, selection, sender, receiver, offer_pipe[1], send_result[1]);
  }
  const pid_t r = fork();
  if (r == 0) {
    ::close(offer_pipe[1]);
    ::close(send_result[1]);
    receiver_process(ns, cache, receiver, sender, offer_pipe[0], recv_result[1]);
  }
  ::close(offer_pipe[0]);
  ::close(offer_pipe[1]);
  ::close(send_result[1]);
  ::close(recv_result[1]);
  // Both children run concurrently; this order only decides which result the parent waits for
  // first.
  std::istringstream sent(read_all(send_result[0]));
  std::istringstream got(read_all(recv_result[0]));
  ::close(send_result[0]);
  ::close(recv_result[0]);
  waitpid(s, nullptr, 0);
  waitpid(r, nullptr, 0);
  Figures f;
  int send_status = -1, recv_status = -1;
  // If a child wrote nothing, its status stays -1 and ok comes out false.
  sent >> send_status >> f.send_cpu;
  got >> recv_status >> f.seconds >> f.recv_cpu;
  f.ok = send_status == 255 && recv_status == 255;
  return f;
}

// An sshd on host 2 (loopback-free: it listens on host 2's address only),
// with temporary keys; its log goes to a file, never to the output.
struct Sshd {
  // Base name of the namespace pair: ssh and scp run inside <ns>-h1, and sshd runs inside <ns>-h2.
  std::string ns;
  fs::path dir;
  pid_t pid = -1;
  bool start(const std::string& name, const fs::path& work) {
    ns = name;
    dir = work / "ssh";
    fs::create_directories(dir);
    const std::string d = dir.string();
    if (!fs::exists("/usr/sbin/sshd")) return false;
    if (run_command("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host >/dev/null && ssh-keygen -q -t ed25519 -N '' -f " + d +
            "/user >/dev/null && cp " + d + "/user.pub " + d + "/authorized_keys && chmod 600 " + d +
            "/authorized_keys") != 0)
      return false;
    {
      std::ofstream cfg(dir / "sshd_config");
      // Unlike the loopback reference, this config turns off compression and logging, and listens
      // on host 2's address at port 2222.
      cfg << "ListenAddress 10.77.0.2\nPort 2222\nHostKey " << d << "/host\nAuthorizedKeysFile " << d
          << "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
          << "PermitRootLogin prohibit-password\nStrictModes no\nCiphers chacha20-poly1305@openssh.com\n"
          << "Compression no\nPidFile " << d << "/sshd.pid\nSubsystem sftp internal-sftp\nLogLevel QUIET\n";
    }
    fs::create_directories("/run/sshd");
    pid = fork();
    if (pid == 0) {
      // sshd's stdout and stderr, where -e sends its log, are redirected to sshd.log in the key
      // directory.
      const int log = ::open((d + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      if (!enter_host(ns, 2)) _exit(126);
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (d + "/sshd_config").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The server counts as ready once an ssh login from host 1 can run `true`. It tries up to 100
    // times, 100 ms apart, about 10 s in all.
    for (int i = 0; i < 100; ++i) {
      if (scp_ok("true")) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string ssh_options() const {
    return "-q -c chacha20-poly1305@openssh.com -o Compression=no -i " + (dir / "user").string() +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=QUIET";
  }
  // Runs `remote_cmd` with ssh from host 1 as root on host 2, and returns true when the exit
  // status is 0.
  bool scp_ok(const std::string& remote_cmd) const {
    return run_command("ip netns exec " + ns + "-h1 ssh -p 2222 " + ssh_options() + " root@10.77.0.2 " + remote_cmd +
               " >/dev/null 2>&1") == 0;
  }
  // Seconds for scp (-r when `recursive`) of `from` on host 1 to `to` on host 2.
  std::optional<double> copy(const fs::path& from, const fs::path& to, bool recursive) const {
    // scp runs inside host 1's namespace through ip netns exec, so the copy crosses the veth link.
    const std::string cmd = "ip netns exec " + ns + "-h1 scp " + (recursive ? "-r " : "") + "-P 2222 " +
                            ssh_options() + " " + from.string() + " root@10.77.0.2:" + to.string() +
                            " >/dev/null 2>&1";
    const auto t0 = Clock::now();
    // A failed copy gives nullopt, and the callers then record a scp rate of 0 and a ratio of 0.
    if (run_command(cmd) != 0) return std::nullopt;
    return seconds_since(t0);
  }
  ~Sshd() {
    // pid stays -1 if start() returned before forking, so nothing is signalled.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct Hosts {
  std::string name;
  bool up = false;
  explicit Hosts(std::string n) : name(std::move(n)) {
    // Brings up the namespaced host pair named `n` through the script; `up` records whether the
    // script succeeded.
    up = run_command(std::string(WF_SOURCE_DIR) + "/scripts/netns-hosts.sh up " + name + " 2") == 0;
  }
  // The teardown command runs even if bringing the hosts up failed.
  ~Hosts() { run_command(std::string(WF_SOURCE_DIR) + "/scripts/netns-hosts.sh down " + name); }
};

// A file-backed ext4 volume mounted for the run.
struct Ext4Mount {
  fs::path image, mount;
  bool mounted = false;
  // `mib` sets the image size in MiB. truncate creates the image, mkfs.ext4 formats it, and it is
  // loop-mounted; mounted is true only if all three commands succeed.
  Ext4Mount(const fs::path& dir, std::uint64_t mib) : image(dir / "ext4.img"), mount(dir / "ext4") {
    fs::create_directories(dir);
    fs::create_directories(mount);
    mounted = run_command("truncate -s " + std::to_string(mib) + "M " + image.string() + " && mkfs.ext4 -q -F " +
                  image.string() + " && mount -o loop " + image.string() + " " + mount.string()) == 0;
  }
  // Unmounts only if the mount succeeded, then removes the image and the mount point, ignoring
  // errors.
  ~Ext4Mount() {
    if (mounted) run_command("umount " + mount.string());
    std::error_code ec;
    fs::remove(image, ec);
    fs::remove_all(mount, ec);
  }
};

// Removing the directory releases the cached pages of its files, and sync flushes pending writes
// before the next transfer starts.
void drop_page_cache_of(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  ::sync();
}

// Sorts a copy of the values. An odd count takes the middle value and an even count averages the
// two middle ones; for example, {1,3,4,8} gives 3.5. An empty input gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One figure with its target: at least `target` (a ratio to scp) or, for CPU
// seconds per GiB, at most.
struct Row {
  std::string label;
  double value;
  // A target of 0 prints as "no target" and is never judged met or not met.
  double target;
  bool at_least;
};

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::printf("files_veth_bench: needs root for network namespaces and a loop mount; skipped\n");
    return 0;
  }
  // The big file's size in MiB, 1024 by default; a value that is not a number gives 0.
  const std::uint64_t mib = std::getenv("WF_BENCH_MIB") ? std::strtoull(std::getenv("WF_BENCH_MIB"), nullptr, 10) : 1024;
  const int tree = std::getenv("WF_BENCH_TREE") ? std::atoi(std::getenv("WF_BENCH_TREE")) : 10'000;
  // mib << 20 converts to bytes; for example, 1024 becomes 1073741824.
  const std::uint64_t big = mib << 20;
  // At least one round, even when WF_BENCH_ROUNDS is 0 or not a number.
  const int rounds = std::max(1, std::getenv("WF_BENCH_ROUNDS") ? std::atoi(std::getenv("WF_BENCH_ROUNDS")) : 3);
  const std::string runs = std::getenv("WF_BENCH_RUNS") ? std::getenv("WF_BENCH_RUNS") : "quiet,loaded,tree";
  // A substring match, so "quiet,tree" selects those two runs, as does any text that contains the
  // run's name.
  auto wanted = [&](std::string_view run) { return runs.find(run) != std::string::npos; };

  // Sources, tmpfs staging and ssh keys live under /dev/shm; the ext4 image lives under /var/tmp,
  // off tmpfs.
  char tmpl[] = "/dev/shm/wf-veth-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  char disk_tmpl[] = "/var/tmp/wf-veth-bench-XXXXXX";
  if (!mkdtemp(disk_tmpl)) return 1;
  const fs::path disk_work = disk_tmpl;

  int status = 0;
  {
    // The pid in the name keeps runs started at the same time from sharing namespaces.
    Hosts hosts("wfvb" + std::to_string(getpid()));
    // The image size in MiB is three times the big file plus 1024; for example, a 1024 MiB file
    // gives a 4096 MiB image.
    Ext4Mount ext4(disk_work, mib * 3 + 1024);
    Sshd sshd;
    if (!hosts.up || !ext4.mounted) {
      std::printf("files_veth_bench: %s\n", hosts.up ? "no ext4 loop mount" : "no namespaced hosts");
      status = 1;
    } else if (!sshd.start(hosts.name, work)) {
      std::printf("files_veth_bench: sshd unavailable in the namespace\n");
      status = 1;
    } else {
      const auto sender = identity("Bench sender");
      const auto receiver = identity("Bench receiver");
      const fs::path src = work / "src";
      fs::create_directories(src / "big");
      // The big file uses seed 1, and the tree files use seeds from 100 upward.
      write_random_file(src / "big" / "big.bin", big, 1);
      fs::create_directories(src / "tree");
      for (int i = 0; i < tree; ++i) write_random_file(src / "tree" / ("f" + std::to_string(i)), 4096, 100 + i);
      // Builds an outgoing selection for path `p`, and aborts the whole run if its manifest cannot
      // be built.
      auto build = [&](const fs::path& p) {
        auto built = files::build_manifest({p.string()}, "0f8fad5b-d9cb-469f-a165-70867728950e", sender->device_id,
                                           runtime::CancellationToken());
        if (!built) std::abort();
        return std::make_shared<const files::OutgoingSelection>(std::move(*built));
      };
      const auto big_sel = build(src / "big");
      const auto tree_sel = build(src / "tree");
      const fs::path tmpfs_stage = work / "stage";
      const fs::path ext4_stage = ext4.mount / "stage";
      std::vector<Row> rows;
      std::printf("%u cores; %llu MiB file and %d x 4 KiB tree over veth (10.77.0.1 -> 10.77.0.2); "
                  "medians of %d rounds\n",
                  std::thread::hardware_concurrency(), static_cast<unsigned long long>(mib), tree, rounds);
      std::printf("%-34s %9s %9s %9s %9s %9s  %s\n", "run", "MB/s", "scp MB/s", "ratio", "send s/GiB",
                  "recv s/GiB", "load");
      // Quiet runs come first, then runs with one spinner per core. Each pass's CompetingLoad
      // stops its spinners when it leaves scope.
      for (const bool loaded : {false, true}) {
        if (!wanted(loaded ? "loaded" : "quiet")) continue;
        CompetingLoad load;
        if (loaded) load.start();
        for (const bool on_ext4 : {false, true}) {
          const fs::path stage = on_ext4 ? ext4_stage : tmpfs_stage;
          std::vector<double> ours, theirs, ratios, send_cpu, recv_cpu;
          bool ok = true;
          const double gib = static_cast<double>(big) / kGiB;
          for (int round = 0; round < rounds; ++round) {
            // Within a round, scp copies the file first, and its copy is deleted before ours runs.
            // Our paste cache is removed after its transfer.
            fs::create_directories(stage / "scp");
            const auto scp = sshd.copy(src / "big" / "big.bin", stage / "scp" / "big.bin", false);
            drop_page_cache_of(stage / "scp");
            const auto fig = transfer(hosts.name, big_sel, stage / "paste-cache", sender, receiver);
            fs::remove_all(stage / "paste-cache");
            ok = ok && fig.ok;
            // MB means 10^6 bytes; for example, 1 GiB in 4 s is about 268.4 MB/s.
            const double mbps = static_cast<double>(big) / 1e6 / fig.seconds;
            const double scp_mbps = scp ? static_cast<double>(big) / 1e6 / *scp : 0;
            ours.push_back(mbps);
            theirs.push_back(scp_mbps);
            ratios.push_back(scp_mbps > 0 ? mbps / scp_mbps : 0);
            // CPU seconds per GiB. With the default 1024 MiB file, gib is 1, so this equals the
            // raw CPU seconds.
            send_cpu.push_back(fig.send_cpu / gib);
            recv_cpu.push_back(fig.recv_cpu / gib);
          }
          const std::string label = std::string(on_ext4 ? "ext4" : "tmpfs") + " staging, " +
                                    (loaded ? "busy loop per core" : "quiet") + (ok ? "" : " FAILED");
          std::printf("%-34s %9.1f %9.1f %9.2f %9.2f %9.2f  %s\n", label.c_str(), median(ours), median(theirs),
                      median(ratios), median(send_cpu), median(recv_cpu), load_average().c_str());
          if (!ok) status = 1;
          const double ratio = median(ratios);
          // Ratio targets: 2 under load, 3 for quiet ext4 staging, and none (0) for quiet tmpfs
          // staging.
          if (loaded) rows.push_back({"x scp, " + label, ratio, 2.0, true});
          else if (on_ext4) rows.push_back({"x scp, " + label, ratio, 3.0, true});
          else rows.push_back({"x scp, " + label, ratio, 0.0, true});
          rows.push_back({"sender CPU-s/GiB, " + label, median(send_cpu), 2.5, false});
          rows.push_back({"receiver CPU-s/GiB, " + label, median(recv_cpu), 2.5, false});
          // Staging is removed between the tmpfs and ext4 passes and after each load setting.
          fs::remove_all(stage);
        }
      }
      if (wanted("tree")) {
        // The small-files figure: how many times faster than scp -r of the
        // same tree (files per second over scp's), the median of the rounds,
        // with each side's CPU seconds for the whole tree.
        std::vector<double> ours, theirs, ratios, send_cpu, recv_cpu;
        bool ok = true;
        for (int round = 0; round < rounds; ++round) {
          fs::create_directories(ext4_stage / "scp");
          const auto scp = sshd.copy(src / "tree", ext4_stage / "scp", true);
          drop_page_cache_of(ext4_stage / "scp");
          const auto fig = transfer(hosts.name, tree_sel, ext4_stage / "paste-cache", sender, receiver);
          fs::remove_all(ext4_stage / "paste-cache");
          ok = ok && fig.ok;
          // Files per second; scp's figure divides the same file count by scp's copy time.
          const double files_per_s = tree / fig.seconds;
          const double scp_files = scp ? tree / *scp : 0;
          ours.push_back(files_per_s);
          theirs.push_back(scp_files);
          ratios.push_back(scp_files > 0 ? files_per_s / scp_files : 0);
          send_cpu.push_back(fig.send_cpu);
          recv_cpu.push_back(fig.recv_cpu);
        }
        std::printf("%-34s %9.0f %9.0f %9.2f %9s %9s  %s   (files/s)\n",
                    (std::string("tree, ext4 staging, quiet") + (ok ? "" : " FAILED")).c_str(), median(ours),
                    median(theirs), median(ratios), "-", "-", load_average().c_str());
        // The times are recovered as tree ÷ median rate; for example, 10000 files at 2500 files/s
        // prints 4.00 s.
        std::printf("small files: %d x 4 KiB in %.2f s (scp -r %.2f s): %.2f x scp -r; CPU s for the tree: "
                    "sender %.2f, receiver %.2f\n",
                    tree, tree / median(ours), median(theirs) > 0 ? tree / median(theirs) : 0.0, median(ratios),
                    median(send_cpu), median(recv_cpu));
        if (!ok) status = 1;
        rows.push_back({"x scp -r, small files (tree on ext4 staging)", median(ratios), 3.0, true});
        // The tree's CPU seconds are shown with a target of 0, which means no target.
        rows.push_back({"sender CPU-s, small-file tree", median(send_cpu), 0.0, false});
        rows.push_back({"receiver CPU-s, small-file tree", median(recv_cpu), 0.0, false});
        fs::remove_all(ext4_stage);
      }
      std::printf("figures and their targets:\n");
      for (const auto& r : rows) {
        if (r.target == 0) {
          std::printf("  %-52s %6.2f  (no target)\n", r.label.c_str(), r.value);
          continue;
        }
        // at_least rows are met at or above the target; the CPU rows are met at or below it.
        const bool met = r.at_least ? r.value >= r.target : r.value <= r.target;
        std::printf("  %-52s %6.2f  (target %s %.1f) %s\n", r.label.c_str(), r.value, r.at_least ? ">=" : "<=",
                    r.target, met ? "met" : "NOT MET");
      }
    }
  }
  // Runs after the scope has closed, so sshd is already stopped, the ext4 volume unmounted and the
  // hosts torn down.
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(disk_work, ec);
  return status;
}
