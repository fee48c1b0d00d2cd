// dovra-capture: captures LLDP frames on one network interface and writes them to
// standard output. Capturing needs a right (CAP_NET_RAW) that the app itself never
// holds; this small program holds it instead (the package grants cap_net_raw=ep and
// nothing else), keeps it out of effect except for the one call that opens the
// interface, gives it up for good, and then only copies frames.
//
//   dovra-capture INTERFACE
//
// The interface must exist; the capture settings and the filter are fixed here, and
// nothing else is taken from the caller. Output, error line and exit statuses:
// capture_helper/protocol.hpp. The program ends when its standard output is closed.

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <pcap/pcap.h>

#include "discovery/lldp/helper_protocol.hpp"
#include "discovery/lldp/lldp_capture.hpp"

namespace {

namespace protocol = dovra::capture_protocol;

int fail(int status, std::string_view reason) {
  std::string line(protocol::kErrorPrefix);
  line.append(reason);
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return status;
}

// The name as it may be shown in an error line: printable ASCII only, and short.
std::string printable(std::string_view name) {
  std::string shown;
  for (char c : name.substr(0, 64)) shown.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  if (name.size() > 64) shown += "...";
  return shown;
}

bool listed_by_pcap(const std::string& name) {
  auto devices = dovra::list_capture_devices();
  return devices && std::ranges::any_of(*devices, [&](const dovra::CaptureDevice& d) { return d.name == name; });
}

// A network interface of this host that libpcap offers. Pseudo devices without an
// interface index ("any", netfilter and bus monitors) are refused.
bool is_capturable_interface(const std::string& name) {
  if (name.empty() || name.size() >= IF_NAMESIZE) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F && c != '/'; })) return false;
  return ::if_nametoindex(name.c_str()) != 0 && listed_by_pcap(name);
}

// Keeps at most CAP_NET_RAW, and only as permitted (`in_effect` false) or also in
// effect: every other capability, and anything inheritable, goes at once. A helper
// without the right keeps none; opening the interface then fails as it should.
bool set_capture_right(bool in_effect) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  const std::uint32_t raw = CAP_TO_MASK(CAP_NET_RAW);
  const bool held = (caps[CAP_TO_INDEX(CAP_NET_RAW)].permitted & raw) != 0;
  for (auto& set : caps) set = {};
  if (held) {
    caps[CAP_TO_INDEX(CAP_NET_RAW)].permitted = raw;
    if (in_effect) caps[CAP_TO_INDEX(CAP_NET_RAW)].effective = raw;
  }
  return ::syscall(SYS_capset, &header, caps) == 0;
}

// What the program starts with is cut down to the right to capture, not in effect. A
// set-user-id installation returns to the caller's ids first, keeping its capabilities
// across the change (it could not change ids once they are cut down).
bool keep_only_capture_right() {
  const gid_t gid = ::getgid();
  const uid_t uid = ::getuid();
  if (::geteuid() != uid || ::getegid() != gid) {
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
    if (::getegid() != gid && ::setresgid(gid, gid, gid) != 0) return false;
    if (::geteuid() != uid && ::setresuid(uid, uid, uid) != 0) return false;
    if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return false;
  }
  return set_capture_right(false);
}

// Gives up every right once the interface is open: the capture keeps working on the
// descriptor it already has. A set-user-id installation returns to the caller's ids.
bool drop_privileges() {
  const gid_t gid = ::getgid();
  const uid_t uid = ::getuid();
  if (::getegid() != gid && ::setresgid(gid, gid, gid) != 0) return false;
  if (::geteuid() != uid && ::setresuid(uid, uid, uid) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return false;
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

bool write_all(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool closed(const pollfd& p) { return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0; }

// A program that holds a right must not let a descriptor it opens land on a standard
// stream the caller left closed: frames or errors would go to that descriptor.
// False when standard output itself is closed (nobody would read the frames).
bool standard_streams_open() {
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) return false;
  for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output must show as a failed write, and the parent's blocked signals
  // must not keep this program from being ended.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!standard_streams_open()) return protocol::kOutputClosed;
  // Nothing is in effect while the arguments are checked and the devices listed.
  if (!keep_only_capture_right()) {
    return fail(protocol::kSystemError, std::string("cannot give up privileges: ") + std::strerror(errno));
  }

  if (argc != 2) return fail(protocol::kUsage, "usage: dovra-capture INTERFACE");
  const std::string device = argv[1];
  if (!is_capturable_interface(device)) {
    return fail(protocol::kUsage, "not a network interface: \"" + printable(device) + "\"");
  }

  // A failure to raise the right shows as libpcap's refusal; one to lower it again is
  // mended by drop_privileges below, which fails the program if it cannot.
  auto capture = dovra::open_lldp_capture(device, [](bool activating) { (void)set_capture_right(activating); });
  if (!capture) {
    return fail(capture.error().permission_denied ? protocol::kNoPermission : protocol::kCannotOpen,
                capture.error().text);
  }
  if (!drop_privileges()) {
    return fail(protocol::kSystemError, std::string("cannot give up privileges: ") + std::strerror(errno));
  }

  // libpcap keeps waiting through its read time-outs, so a blocking read would never
  // come back to notice a closed output while no frame arrives. Instead this program
  // waits on the capture and on its output together, and then takes what is there.
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  const int capture_fd = pcap_get_selectable_fd(capture->get());
  if (capture_fd < 0 || pcap_setnonblock(capture->get(), 1, errbuf) != 0) {
    return fail(protocol::kCannotOpen, device + ": cannot wait for frames: " + errbuf);
  }
  std::vector<std::uint8_t> record;
  record.reserve(protocol::kHeaderSize + protocol::kMaxFrame);
  for (;;) {
    pollfd waits[2] = {{capture_fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    if (::poll(waits, 2, 500) < 0 && errno != EINTR) {
      return fail(protocol::kCaptureFailed, std::string("poll: ") + std::strerror(errno));
    }
    if (closed(waits[1])) return protocol::kOutputClosed;
    for (;;) {
      const dovra::CaptureRead read = dovra::read_lldp_frame(capture->get());
      if (read.kind == dovra::CaptureRead::Kind::timeout) break;  // nothing more for now
      if (read.kind == dovra::CaptureRead::Kind::failed) {
        return fail(protocol::kCaptureFailed, device + ": " + read.error);
      }
      const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(read.frame.size(), protocol::kMaxFrame));
      const auto header = protocol::encode_length(length);
      record.assign(header.begin(), header.end());
      record.insert(record.end(), read.frame.begin(), read.frame.begin() + length);
      if (!write_all(record.data(), record.size())) return protocol::kOutputClosed;
    }
  }
}
