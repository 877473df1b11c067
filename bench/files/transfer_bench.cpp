// File channel throughput from tmpfs to tmpfs over loopback, beside three
// references measured in the same run: raw TCP on loopback, scp with
// chacha20-poly1305 to a loopback-only sshd started with temporary keys, and
// one core's SHA-256 + ChaCha20-Poly1305 rate. Prints figures and ratios.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/manifest.hpp"
#include "files/transport.hpp"
#include "platform/fs.hpp"
#include "runtime/task.hpp"
#include "transfer_support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace bench;
using namespace std::chrono_literals;

// Incompressible content, made once.
const std::vector<char>& noise_block() {
  // Built on the first call and shared by every later call. It is 1 MiB plus 4096 bytes, so any
  // start offset below 4096 still leaves a full 1 MiB to write.
  static const std::vector<char> block = [] {
    std::vector<char> b((1 << 20) + 4096);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (auto& c : b) {
      // One xorshift step; each byte takes the low 8 bits of the state, which gives content that
      // does not compress.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return b;
  }();
  return block;
}

void write_random_file(const fs::path& p, std::uint64_t size) {
  const auto& buf = noise_block();
  std::ofstream out(p, std::ios::binary);
  // The starting offset depends on `size`, so files of different sizes begin at different places
  // in the block.
  std::size_t shift = static_cast<std::size_t>(size * 2654435761u) % 4096;
  for (std::uint64_t left = size; left > 0;) {
    // Each write is at most 1 MiB; a 4096-byte file writes just 4096 bytes starting at `shift`.
    auto n = std::min<std::uint64_t>(left, 1 << 20);
    out.write(buf.data() + shift, static_cast<std::streamsize>(n));
    left -= n;
    // Moving the offset by 17 for each MiB keeps consecutive MiB of one file from being identical,
    // and the modulo keeps shift plus 1 MiB inside the block.
    shift = (shift + 17) % 4096;
  }
}

// The figures for one transfer. ok is set only when both the serve and the receive report result
// byte 255.
struct TransferFigures {
  double seconds = 0;
  double cpu = 0;
  double first_byte_ms = -1;  // from the receive task's start to the first byte readable
  bool ok = false;
};

// One transfer of `selection` between a sender and a receiver, each on its own
// thread, while a reader thread pastes the first file from offset 0.
TransferFigures transfer(const std::shared_ptr<const files::OutgoingSelection>& selection, const fs::path& cache,
                         const database::SharedIdentity& sender, const database::SharedIdentity& receiver) {
  // Sender and receiver each get their own io_context, so each can run on its own thread.
  asio::io_context send_io, recv_io;
  runtime::BlockingPool pool(2);
  auto [events_tx, events_rx] = runtime::channel<files::TransferEvent>(64);
  // The sender's offer reaches the receiving side through this promise. send_offer fulfils it
  // once, and the receive cannot start before that.
  std::promise<protocol::Body::FileOffer> offer_promise;
  auto offer_future = offer_promise.get_future();

  auto send_offer = [&](protocol::Body body) -> runtime::Task<bool> {
    offer_promise.set_value(std::get<protocol::Body::FileOffer>(body.value));
    co_return true;
  };
  std::uint8_t served = 0;
  // Only queues the serve on send_io; it starts running when send_thread calls run().
  serve(send_io, sender, receiver->device_id, send_offer, asio::ip::make_address("127.0.0.1"), selection, served);

  TransferFigures fig;
  // CPU time is taken for the whole process, so it covers the sender, receiver and paster threads
  // together.
  const double cpu0 = cpu_seconds();
  std::thread send_thread([&] { send_io.run(); });
  // Blocks until the sender has produced its offer. The clock starts only after this, so building
  // the offer is not timed.
  auto offer = offer_future.get();
  const auto start = Clock::now();

  std::thread paster;
  std::uint8_t result = 0;
  auto controller = [&]() -> asio::awaitable<void> {
    auto args = receive_args(receiver, sender->device_id, offer, asio::ip::make_address("127.0.0.1"), cache.string(),
                             events_tx, pool);
    // Called with the staged transfer once the receive is ready. It finds the first File entry and
    // starts a thread that reads that file in order from offset 0.
    const PasteStart paste = [&](const std::shared_ptr<files::ProgressiveReceive>& receive) {
      std::size_t first = 0;
      while (receive->manifest().entries[first].kind != protocol::EntryKind::File) ++first;
      paster = std::thread([receive, first, start, &fig] {
        std::vector<std::uint8_t> buf(files::FILE_CHUNK_SIZE);
        for (std::uint64_t off = 0;;) {
          // read_at gives the number of bytes read at `off`; an error or a count of 0 ends the
          // loop.
          auto n = receive->read_at(first, off, buf);
          if (!n || *n == 0) break;
          // Recorded once, on the first successful read at offset 0, as milliseconds since
          // `start`.
          if (off == 0) fig.first_byte_ms = seconds_since(start) * 1000;
          off += *n;
        }
      });
    };
    // Receives the ReceiveEnded result byte, or 0 when the receive never became ready or the
    // channel closed first.
    result = co_await receive_as_controller(std::move(args), events_rx, paste);
  };
  asio::co_spawn(recv_io, controller(), asio::detached);
  // Runs the receive side on this thread until the controller and the receive task have both
  // finished.
  recv_io.run();
  // Elapsed time covers the receive itself; the paster may still be reading and is joined
  // afterwards.
  fig.seconds = seconds_since(start);
  send_thread.join();
  if (paster.joinable()) paster.join();
  fig.cpu = cpu_seconds() - cpu0;
  fig.ok = served == 255 && result == 255;
  return fig;
}

// Raw TCP on loopback: `bytes` from one thread to another.
double raw_tcp_mbps(std::uint64_t bytes) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back on the next line.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread sink([&] {
    auto s = acceptor.accept();
    std::vector<char> buf(1 << 20);
    boost::system::error_code ec;
    // The sink drains data until the sender's shutdown produces end-of-stream or an error occurs.
    while (s.read_some(asio::buffer(buf), ec) > 0 && !ec) {
    }
  });
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::vector<char> buf(files::FILE_CHUNK_SIZE, 'x');
  const auto t0 = Clock::now();
  // Sends whole FILE_CHUNK_SIZE buffers, so the total can exceed `bytes` by less than one chunk.
  for (std::uint64_t sent = 0; sent < bytes; sent += buf.size()) asio::write(s, asio::buffer(buf));
  // Half-closing makes the sink's read see end-of-stream, so its thread can be joined.
  s.shutdown(tcp::socket::shutdown_send);
  sink.join();
  return static_cast<double>(bytes) / 1e6 / seconds_since(t0);
}

// One core hashing and sealing 61,440-byte pieces, as the sender does.
double hash_and_seal_mbps(std::uint64_t bytes) {
  std::vector<std::uint8_t> in(files::FILE_CHUNK_SIZE, 7), out(files::FILE_CHUNK_SIZE + 16);
  std::uint8_t key[32] = {1}, nonce[12] = {0}, tag[16], digest[32];
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // The key and the first nonce are set once; each piece below resets only the nonce.
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key, nonce);
  const auto t0 = Clock::now();
  std::uint64_t counter = 0;
  for (std::uint64_t done = 0; done < bytes; done += in.size()) {
    EVP_DigestUpdate(md, in.data(), in.size());
    // The 8-byte counter fills nonce bytes 4 to 11, so every piece is sealed under a different
    // nonce.
    std::memcpy(nonce + 4, &counter, 8);
    ++counter;
    int len = 0;
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size()));
    // Finalising and then fetching the 16-byte tag for each piece makes every iteration a complete
    // seal.
    EVP_EncryptFinal_ex(c, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  }
  unsigned int dl = 0;
  // The digest covers all the pieces as one stream, like hashing a whole file.
  EVP_DigestFinal_ex(md, digest, &dl);
  const double mbps = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
  EVP_MD_CTX_free(md);
  EVP_CIPHER_CTX_free(c);
  return mbps;
}

// scp of `file` to a loopback-only sshd started here with temporary keys;
// MB/s, or a negative value when sshd or scp is unavailable.
double scp_mbps(const fs::path& work, const fs::path& file, std::uint64_t bytes) {
  const fs::path dir = work / "ssh";
  fs::create_directories(dir);
  // -1 means skipped; main prints "unavailable" for any result that is not positive.
  if (!fs::exists("/usr/sbin/sshd")) return -1;
  const std::string d = dir.string();
  // Creates a host key and a user key without passphrases, and authorises the user key for login.
  if (run_command("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host >/dev/null && ssh-keygen -q -t ed25519 -N '' -f " +
                  d + "/user >/dev/null && cp " + d + "/user.pub " + d + "/authorized_keys && chmod 600 " + d +
                  "/authorized_keys") != 0)
    return -1;
  // A free port on loopback.
  asio::io_context io;
  // Binds port 0 to learn a free port, then closes the socket so sshd can bind that port.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(probe.local_endpoint().port());
  probe.close();
  {
    std::ofstream cfg(dir / "sshd_config");
    cfg << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << d << "/host\nAuthorizedKeysFile " << d
        << "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
        << "PermitRootLogin prohibit-password\nStrictModes no\nCiphers chacha20-poly1305@openssh.com\n"
        << "PidFile " << d << "/sshd.pid\nSubsystem sftp internal-sftp\n";
  }
  fs::create_directories("/run/sshd");
  pid_t pid = fork();
  if (pid == 0) {
    // -D keeps sshd in the foreground as this child, so `pid` is sshd itself and can be signalled
    // and reaped; -e sends its log to stderr.
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (d + "/sshd_config").c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed.
    _exit(127);
  }
  // Wait until it listens.
  bool up = false;
  // Up to 100 connection attempts 50 ms apart, about 5 s, before giving up.
  for (int i = 0; i < 100 && !up; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))), ec);
    up = !ec;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  double mbps = -1;
  if (up) {
    const std::string target = (work / "scp-copy").string();
    const std::string cmd = "scp -q -c chacha20-poly1305@openssh.com -i " + d + "/user -P " + port +
                            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
                            file.string() + " root@127.0.0.1:" + target + " 2>/dev/null";
    const auto t0 = Clock::now();
    // The rate counts only if scp exits with 0 and the copy is exactly `bytes` long; otherwise
    // mbps stays -1.
    if (run_command(cmd) == 0 && fs::exists(target) && fs::file_size(target) == bytes)
      mbps = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
    fs::remove(target);
  }
  // sshd is stopped and reaped whether or not the copy ran.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return mbps;
}

}  // namespace

// `--transfer-only [N]` moves only set N (1 to 3, the 1 GiB file by default)
// and skips the references, for profiling.
int main(int argc, char** argv) {
  const bool transfer_only = argc > 1 && std::string_view(argv[1]) == "--transfer-only";
  // Sets are numbered from 1 in the order they appear in `sets`.
  const int only_set = transfer_only && argc > 2 ? std::atoi(argv[2]) : 1;
  // The work directory is on /dev/shm, so both the sources and the paste cache are on tmpfs.
  char tmpl[] = "/dev/shm/wf-files-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = tmpl;
  const auto sender = identity("Bench sender");
  const auto receiver = identity("Bench receiver");
  constexpr std::uint64_t GiB = 1ULL << 30;

  struct Set {
    const char* name;
    int files;
    std::uint64_t size;
  } sets[] = {{"1 x 1 GiB", 1, GiB}, {"100 x 10 MiB", 100, 10ULL << 20}, {"10,000 x 4 KiB", 10'000, 4096}};

  double big_mbps = 0;
  double big_first_ms = 0;
  int set_number = 0;
  for (const auto& s : sets) {
    // In transfer-only mode set_number counts every set, and all but the chosen one are skipped.
    if (transfer_only && ++set_number != only_set) continue;
    const fs::path src = work / "src";
    fs::create_directories(src / "set");
    // Every file in a set has the same size, so the set's total is files × size; for example, 100
    // × 10 MiB = 1000 MiB.
    for (int i = 0; i < s.files; ++i) write_random_file(src / "set" / ("f" + std::to_string(i)), s.size);
    auto built = files::build_manifest({(src / "set").string()}, "0f8fad5b-d9cb-469f-a165-70867728950e",
                                       sender->device_id, runtime::CancellationToken());
    if (!built) {
      std::printf("%-16s build failed: %d\n", s.name, static_cast<int>(built.error()));
      return 1;
    }
    auto selection = std::make_shared<const files::OutgoingSelection>(std::move(*built));
    auto fig = transfer(selection, work / "paste-cache", sender, receiver);
    const double bytes = static_cast<double>(s.files) * static_cast<double>(s.size);
    // MB here means 10^6 bytes; for example, 1 GiB moved in 2 s is about 536.9 MB/s.
    const double mbps = bytes / 1e6 / fig.seconds;
    std::printf("%-16s %s  %8.1f MB/s  %9.1f files/s  %6.2f s  CPU %6.2f s  first byte %6.1f ms\n", s.name,
                fig.ok ? "ok  " : "FAIL", mbps, s.files / fig.seconds, fig.seconds, fig.cpu, fig.first_byte_ms);
    // The single-file set is the 1 GiB one; its rate and first-byte time feed the ratios printed
    // below.
    if (s.files == 1) {
      big_mbps = mbps;
      big_first_ms = fig.first_byte_ms;
    }
    if (s.files != 1) fs::remove_all(src);
    else fs::rename(src / "set" / "f0", work / "big.bin"), fs::remove_all(src);
    if (transfer_only) {
      fs::remove_all(work);
      return fig.ok ? 0 : 1;
    }
  }

  // The reference sizes are 4 GiB over raw TCP and 2 GiB through hash-and-seal.
  const double tcp = raw_tcp_mbps(4 * GiB);
  const double seal = hash_and_seal_mbps(2 * GiB);
  const double scp = scp_mbps(work, work / "big.bin", GiB);
  std::printf("reference raw TCP loopback        %8.1f MB/s\n", tcp);
  std::printf("reference SHA-256+ChaCha20-Poly1305 (one core) %8.1f MB/s\n", seal);
  if (scp > 0)
    std::printf("reference scp chacha20-poly1305   %8.1f MB/s\n", scp);
  else
    std::printf("reference scp chacha20-poly1305   unavailable\n");
  // When scp is unavailable this ratio prints as 0.
  std::printf("ratio 1 GiB / scp            %6.2f  (target >= 3)\n", scp > 0 ? big_mbps / scp : 0.0);
  std::printf("ratio 1 GiB / hash-and-seal  %6.2f  (target >= 0.60)\n", big_mbps / seal);
  std::printf("ratio 1 GiB / raw TCP        %6.2f\n", big_mbps / tcp);
  std::printf("first byte of the 1 GiB file %6.1f ms after the receive started (target <= 50)\n", big_first_ms);
  fs::remove_all(work);
  return 0;
}
