// Serialising and reading back a mail message with a 64 KiB body, as the
// send road (size, allocate, serialise) and the receive road (factory) do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "foundation/stream.h"
#include "messages/message.h"
#include "messages/message_classes.h"

namespace {

constexpr uint32_t kBodyBytes = 64 * 1024;

// The lengths given to Assign count the closing zero: "Weekly report" has 13 characters and is
// passed as 14, the date has 29 and is passed as 30. A changed text needs its length changed with
// it.
void FillMail(NuvLUMEmailMessage* m) {
  std::vector<char> body(kBodyBytes, 'm');
  // A line break at every 61st byte, starting at 0, makes 1075 of them in 65536 bytes, the last at
  // 65514. The closing zero then takes byte 65535, so it is part of kBodyBytes and leaves 65535
  // bytes of text.
  for (uint32_t i = 0; i < kBodyBytes; i += 61) body[i] = '\n';
  body.back() = 0;
  m->mailId = 1234;
  m->email.subject.Assign("Weekly report", 14);
  m->email.dateTime.Assign("Tue, 07 Jun 2005 14:03:09.250", 30);
  m->email.body.Assign(body.data(), kBodyBytes);
  m->email.bodySize = kBodyBytes;
  m->email.to.SetSize(3);
  m->email.to[0].Set("Ann Example", "SMTP", "ann@example.org");
  m->email.to[1].Set("Bob Example", "SMTP", "bob@example.org");
  m->email.to[2].Set("Cy Example", "SMTP", "cy@example.org");
  m->email.from.SetSize(1);
  m->email.from[0].Set("Dee Sender", "SMTP", "dee@example.org");
}

std::vector<uint8_t> Serialise(NuvLUMMessage& m) {
  // The buffer is allocated at exactly this size, so GetMessageSize and Serialize must be given
  // the same version and agree on the byte count.
  uint32_t size = m.GetMessageSize(kNuvLUMCurrentVersion);
  std::vector<uint8_t> buf(size);
  NuvBufferStream s(static_cast<void*>(buf.data()), static_cast<int32_t>(size));
  m.Serialize(s, kNuvLUMCurrentVersion);
  return buf;
}

void BM_SerializeMail64K(benchmark::State& state) {
  NuvLUMEmailMessage m(SendMail, kNuvLUMCurrentVersion);
  FillMail(&m);
  for (auto _ : state) {
    std::vector<uint8_t> wire = Serialise(m);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * m.GetMessageSize(kNuvLUMCurrentVersion));
}
BENCHMARK(BM_SerializeMail64K);

void BM_ReadBackMail64K(benchmark::State& state) {
  NuvLUMEmailMessage m(NewMail, kNuvLUMCurrentVersion);
  FillMail(&m);
  // Serialised once before the loop, so that only reading back is timed.
  std::vector<uint8_t> wire = Serialise(m);
  for (auto _ : state) {
    // A new stream for each pass starts again at the first byte of the same buffer.
    NuvBufferStream s(static_cast<const void*>(wire.data()), static_cast<int32_t>(wire.size()));
    int error;
    NuvLUMMessage* back = NuvLUMMessage::Deserialize(s, &error);
    benchmark::DoNotOptimize(back);
    // The caller owns the message the factory returns; freeing it here puts the release inside the
    // measured time.
    delete back;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ReadBackMail64K);

void BM_RoundTripMail64K(benchmark::State& state) {
  NuvLUMEmailMessage m(SendMail, kNuvLUMCurrentVersion);
  FillMail(&m);
  int64_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> wire = Serialise(m);
    NuvBufferStream s(static_cast<const void*>(wire.data()), static_cast<int32_t>(wire.size()));
    int error;
    NuvLUMMessage* back = NuvLUMMessage::Deserialize(s, &error);
    benchmark::DoNotOptimize(back);
    delete back;
    bytes += static_cast<int64_t>(wire.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RoundTripMail64K);

void BM_HashMail64K(benchmark::State& state) {
  NuvLUMEmailMessage m(SendMail, kNuvLUMCurrentVersion);
  FillMail(&m);
  // DoNotOptimize keeps the compiler from dropping a hash whose result is otherwise unused.
  for (auto _ : state) benchmark::DoNotOptimize(m.GetHash());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * m.GetMessageSize(kNuvLUMCurrentVersion));
}
BENCHMARK(BM_HashMail64K);

}  // namespace

BENCHMARK_MAIN();
