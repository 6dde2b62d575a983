#include "platform/posix/TcpInfo.h"

#include <linux/tcp.h>

#include <cstddef>

namespace Quarn::Posix {

bool readTcpCounters(SocketApi& api, int fd, TcpCounters& counters) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (api.getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // An older kernel fills less of the record; what it leaves out stays unknown.
  auto filled = [length](size_t offset, size_t size) {
    return static_cast<size_t>(length) >= offset + size;
  };
  if (filled(offsetof(tcp_info, tcpi_bytes_received), sizeof(info.tcpi_bytes_received))) {
    counters.acknowledged = static_cast<int64_t>(info.tcpi_bytes_acked);
    counters.receivedInOrder = static_cast<int64_t>(info.tcpi_bytes_received);
    counters.selectivelyAcknowledged =
        static_cast<int64_t>(info.tcpi_sacked) * static_cast<int64_t>(info.tcpi_snd_mss);
    counters.segmentSize = info.tcpi_rcv_mss;
  }
  if (filled(offsetof(tcp_info, tcpi_notsent_bytes), sizeof(info.tcpi_notsent_bytes))) {
    counters.notSent = info.tcpi_notsent_bytes;
  }
  if (filled(offsetof(tcp_info, tcpi_snd_wnd), sizeof(info.tcpi_snd_wnd))) {
    counters.peerWindow = info.tcpi_snd_wnd;
  }
  if (filled(offsetof(tcp_info, tcpi_data_segs_in), sizeof(info.tcpi_data_segs_in))) {
    counters.segmentsReceived = info.tcpi_data_segs_in;
  }
  if (filled(offsetof(tcp_info, tcpi_rcv_ooopack), sizeof(info.tcpi_rcv_ooopack))) {
    counters.outOfOrderSegments = info.tcpi_rcv_ooopack;
  }
  return true;
}

}  // namespace Quarn::Posix
