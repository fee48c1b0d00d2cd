/*
 * Wraps libpcap for LLDP: opens a device with fixed settings and an LLDP filter, reads one frame
 * at a time and lists devices. open_lldp_capture returns an owning PcapHandle whose PcapCloser
 * calls pcap_close. read_lldp_frame is then called repeatedly on its raw pointer, turning each
 * pcap_next_ex result into a CaptureRead.
 */
#include "discovery/lldp/lldp_capture.hpp"

#include <pcap/pcap.h>

namespace dovra {

void PcapCloser::operator()(pcap_t* handle) const { pcap_close(handle); }

namespace {

// libpcap's own wording for a failed activation, as pcap_open_live words it.
std::string activation_error(const std::string& device, int status, pcap_t* handle) {
  std::string detail = pcap_geterr(handle);
  // For a generic PCAP_ERROR, the handle's error text is the whole message. Other statuses use
  // libpcap's name for the status and add the detail only for no-such-device and the two
  // permission errors.
  if (status == PCAP_ERROR) return device + ": " + detail;
  std::string text = device + ": " + pcap_statustostr(status);
  if (!detail.empty() && (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
                          status == PCAP_ERROR_PROMISC_PERM_DENIED)) {
    text += " (" + detail + ")";
  }
  return text;
}

}  // namespace

std::expected<PcapHandle, CaptureOpenError> open_lldp_capture(const std::string& device,
                                                              const ActivationGuard& around_activation) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  PcapHandle handle(pcap_create(device.c_str(), errbuf));
  if (!handle) return std::unexpected(CaptureOpenError{errbuf});
  pcap_t* p = handle.get();
  // These settings must be made before pcap_activate, which fixes them.
  pcap_set_promisc(p, 0);
  pcap_set_timeout(p, 500);
  pcap_set_immediate_mode(p, 1);
  if (around_activation) around_activation(true);
  const int status = pcap_activate(p);
  // The false call happens even when activation fails, since it comes before the status is
  // checked.
  if (around_activation) around_activation(false);
  if (status < 0) {
    // Only PCAP_ERROR_PERM_DENIED sets permission_denied; the handle is closed as it goes out of
    // scope.
    return std::unexpected(CaptureOpenError{activation_error(device, status, p), status == PCAP_ERROR_PERM_DENIED});
  }

  bpf_program filter{};
  // The filter is compiled after activation, when the handle's link type is known.
  if (pcap_compile(p, &filter, "ether proto 0x88cc", /*optimize=*/1, PCAP_NETMASK_UNKNOWN) != 0) {
    return std::unexpected(CaptureOpenError{pcap_geterr(p)});
  }
  int installed = pcap_setfilter(p, &filter);
  // The compiled program is freed whether or not installing it succeeded; pcap_setfilter keeps its
  // own copy.
  pcap_freecode(&filter);
  if (installed != 0) return std::unexpected(CaptureOpenError{pcap_geterr(p)});
  return handle;
}

CaptureRead read_lldp_frame(pcap_t* handle) {
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  switch (pcap_next_ex(handle, &header, &data)) {
    case 1:
      // caplen, the captured length, can be shorter than the length on the wire; the span points
      // into libpcap's buffer.
      return {CaptureRead::Kind::frame, std::span<const std::uint8_t>(data, header->caplen), {}};
    case 0:  // the read time-out expired
      return {};
    case PCAP_ERROR_BREAK:
      // PCAP_ERROR_BREAK is also what a read returns after pcap_breakloop.
      return {CaptureRead::Kind::failed, {}, "no more packets to read"};
    default:
      return {CaptureRead::Kind::failed, {}, pcap_geterr(handle)};
  }
}

std::expected<std::vector<CaptureDevice>, std::string> list_capture_devices() {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, errbuf) != 0) return std::unexpected(std::string(errbuf));
  std::vector<CaptureDevice> devices;
  for (pcap_if_t* d = all; d != nullptr; d = d->next) {
    // Names are copied into std::string before pcap_freealldevs frees the list.
    devices.push_back({d->name, d->addresses != nullptr, (d->flags & PCAP_IF_LOOPBACK) != 0});
  }
  pcap_freealldevs(all);
  return devices;
}

}  // namespace dovra
