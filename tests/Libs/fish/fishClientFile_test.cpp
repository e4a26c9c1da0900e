// One transfer of the file-transfer client without the cloud: files in a temporary directory, the
// server's "req" replies handed to the reply handler as the transport would, and the uploads and
// downloads against HTTPS servers on 127.0.0.1 with the test authority. The client's own task runs
// on the task worker, driven by the fake clock.
#include "Libs/fish/Client/fishClientFile.h"

#include "Libs/File.h"
#include "Libs/fish/Client/fishClient.h"

#include "FishStore.h"
#include "FishTest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using fishtest::Bytes;
using fishtest::Pattern;
using fishtest::ReplyBody;
using fishtest::s_ReadHex;
using fishtest::s_ReadKey;
using fishtest::s_WriteHex;
using fishtest::s_WriteKey;

// What the transport does with the reply of an outstanding request.
int32_t DeliverReply(fishClientFile* transfer, const Bytes& body)
{
  ComMessage reply;
  ComMessage_Clear(&reply);
  reply.type = ComMessage_Type_Response;
  // The empty case still asks for a capacity of one byte, so the handler gets a reply whose body
  // has been set up but holds nothing.
  Buffer_Allocate(&reply.body, body.empty() ? 1 : (uint32_t)body.size(), 0);
  if (!body.empty())
    Buffer_AddBuffer(&reply.body, body.data(), (uint32_t)body.size());
  // The reply and its buffer last only for this call, so the handler has to take the URL and keys
  // before it returns. The tests read them from the transfer afterwards.
  int32_t rc = fishClientFile_req_callback(transfer, ComMessage_Event_RESPONSE, nullptr, &reply, 0);
  Buffer_Free(&reply.body);
  return rc;
}

// Version 1, code 0 and both keys in full, 2 + 26 + 1 + 32 = 61 bytes. The URL names no port, so
// the upload tests put their server's port in g_fishClient_Settings.uploadPort. The key arrays are
// constant-initialized, so building this before main does not depend on initialization order.
const Bytes s_Accept = ReplyBody(1, 0, "https://localhost/files/b7", 16, 16);

// With no session a "req" can never go out, so the tests put a transfer in SendRequested by hand
// and pass the answer through DeliverReply. Disposal of the client and of whatever is still queued
// is left to the base's TearDown.
class fishClientFileTest : public fishtest::FishTest
{
protected:
  void SetUp() override
  {
    // The base goes first: it starts the task worker, installs the fake clock's seams and resets
    // the client settings that the client is then created on.
    FishTest::SetUp();
    // No cloud client: the client exists, with neither network nor session.
    ASSERT_EQ(fishClient_Initialize(), 0);
    // The tests read g_FishClient->queue without checking the pointer, so setup stops here if
    // there is no client.
    ASSERT_NE(g_FishClient, nullptr);
  }

  // Works the transfer directly with the fake clock moved on by ms.
  void WorkAfter(fishClientFile* transfer, uint64_t ms)
  {
    // This bypasses the task worker: one call is exactly one step of this transfer, and other
    // queued transfers do not move. The time adds up over successive calls.
    m_Clock.AdvanceMS(ms);
    fishClientFile_Work(transfer, m_Clock.MonotonicMS());
  }

  // Returns void because the ASSERT_ macros need that. ftruncate sets the length without writing
  // data, so a 10 MiB file costs next to nothing.
  void MakeFile(const std::string& name, off_t size)
  {
    // O_TRUNC lets the same name be used again for another size.
    int fd = open(PathOf(name).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }

  // The record (the test's own storage) as a send transfer of the file whose "req" the server
  // accepted with the test keys.
  void Accepted(fishClientFile* transfer, const std::string& name, const std::string& bytes)
  {
    // The file must exist before Initialize, which picks the first state by looking for it;
    // otherwise the transfer would begin in NoLocalFile.
    WriteFileText(name, bytes);
    // The record is usually a local variable with indeterminate contents, so it is zeroed before
    // Initialize sees it.
    memset(transfer, 0, sizeof *transfer);
    ASSERT_EQ(fishClientFile_Initialize(transfer, nullptr, name.c_str()), 0);
    // Stands for a request already sent, the state in which a reply is expected.
    transfer->state = fishClientFile_State_SendRequested;
    ASSERT_EQ(DeliverReply(transfer, s_Accept), 1);
    ASSERT_EQ(transfer->state, fishClientFile_State_SendAccepted);
    // Held, so that a slow handshake never lets it time out.
    ASSERT_EQ(fishClientFile_Attach(transfer, &m_Holder), 0);
  }

  // Attach keeps the address of this pointer, and disposing the transfer sets it to null. As a
  // member it outlives the transfers local to a test body. There is one slot, so Accepted serves
  // one transfer at a time.
  fishClientFile* m_Holder = nullptr;
};

TEST_F(fishClientFileTest, SendTransferStartsByWhetherTheFileExists)
{
  WriteFileText("bundle.zip", "0123456789");
  fishClientFile* present = nullptr;
  // No owner is given, yet the transfer lands in the queue of g_FishClient, as the Queued check
  // below shows.
  ASSERT_EQ(fishClientFile_InitializePtr(nullptr, "bundle.zip", &present), 0);
  EXPECT_EQ(present->state, fishClientFile_State_Send);
  EXPECT_EQ(present->size, 10);
  EXPECT_EQ(present->direction, fishClientFile_Direction_Send);
  EXPECT_EQ(present->noLocalFile, 0);
  EXPECT_TRUE(Queued(present));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "\"bundle.zip\" > Send"));

  fishClientFile* pathless = nullptr;
  ASSERT_EQ(fishClientFile_InitializePtr(nullptr, nullptr, &pathless), 0);
  EXPECT_EQ(pathless->state, fishClientFile_State_NoLocalFile);
  EXPECT_EQ(pathless->noLocalFile, 1);
  // A transfer created without a path has nothing to send, and Send says so with -2 instead of
  // changing its state.
  EXPECT_EQ(fishClientFile_Send(pathless), -2);

  // A missing file holds the transfer until it appears.
  fishClientFile* later = nullptr;
  ASSERT_EQ(fishClientFile_InitializePtr(nullptr, "later.zip", &later), 0);
  EXPECT_EQ(later->state, fishClientFile_State_NoLocalFile);
  // Each step looks for the file again: this one finds nothing and stays, the one after the write
  // moves on to Send.
  WorkAfter(later, 10);
  EXPECT_EQ(later->state, fishClientFile_State_NoLocalFile);
  WriteFileText("later.zip", "x");
  WorkAfter(later, 10);
  EXPECT_EQ(later->state, fishClientFile_State_Send);
  // Without a session nothing is sent: it stays in "Send".
  for (int i = 0; i < 5; i++)
    WorkAfter(later, 10);
  EXPECT_EQ(later->state, fishClientFile_State_Send);

  // 1 means the transfer is already on its way in that direction; -1 is the answer to the wrong
  // direction, here Receive on a send transfer.
  EXPECT_EQ(fishClientFile_Send(later), 1);
  EXPECT_EQ(fishClientFile_Receive(later), -1);
  fishClientFile_DisposePtr(&present);
  fishClientFile_DisposePtr(&pathless);
  fishClientFile_DisposePtr(&later);
  EXPECT_EQ(later, nullptr);
  EXPECT_EQ(g_FishClient->queue.count, 0);
}

// The limit is inclusive: 10 * 1024 * 1024 = 10485760 bytes are taken, one byte more gives -2. An
// empty file is a valid transfer too.
TEST_F(fishClientFileTest, FilesUpToTenMebibytesAreTaken)
{
  struct
  {
    off_t size;
    int32_t want;
  } cases[] = {{0, 0}, {10485760, 0}, {10485761, -2}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.size);
    MakeFile("big.bin", c.size);
    fishClientFile transfer;
    memset(&transfer, 0, sizeof transfer);
    EXPECT_EQ(fishClientFile_Initialize(&transfer, nullptr, "big.bin"), c.want);
    // A refused record must not stay in the queue, because it is a local of this loop body and its
    // storage ends with the iteration.
    EXPECT_EQ(Queued(&transfer), c.want == 0);
    if (c.want == 0)
    {
      EXPECT_EQ(transfer.size, (int32_t)c.size);
      // A record in the test's own storage has to leave the queue before its scope ends. TearDown
      // hands whatever is still queued to fishClientFile_DisposePtr, which is meant for records
      // that were allocated.
      fishClientFile_Dispose(&transfer);
    }
    EXPECT_EQ(g_FishClient->queue.count, 0);
  }
  // The open call reports the refusal as its own failure and attaches nothing.
  fishClientFile* holder = nullptr;
  // big.bin still has the 10485761 bytes of the last case, so the refused size has to stay last in
  // the table.
  EXPECT_EQ(fishClient_OpenFile("big.bin", &holder), -1);
  EXPECT_EQ(holder, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "fishClientFile_InitializePtr: -2"));
}

TEST_F(fishClientFileTest, OpeningAPathTwiceSharesTheTransfer)
{
  WriteFileText("shared.zip", "abc");
  fishClientFile* first = nullptr;
  fishClientFile* second = nullptr;
  ASSERT_EQ(fishClient_OpenFile("shared.zip", &first), 0);
  ASSERT_EQ(fishClient_OpenFile("shared.zip", &second), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // Two holders share one record, and the queue counts it once.
  EXPECT_EQ(first->holders.count, 2);
  EXPECT_EQ(g_FishClient->queue.count, 1);
  fishClientFile* found = nullptr;
  EXPECT_EQ(fishClient_GetFile("shared.zip", &found), 0);
  EXPECT_EQ(found, first);
  // 1 means that no transfer has this path, as opposed to 0 for a hit.
  EXPECT_EQ(fishClient_GetFile("other.zip", &found), 1);

  // Closing sets first to null, so a plain copy is kept to look at the record afterwards. The copy
  // is not attached and does not count as a holder.
  fishClientFile* transfer = first;
  fishClient_CloseFile(&first);
  EXPECT_EQ(first, nullptr);
  // Closing only takes one holder away; the transfer stays queued for the other.
  EXPECT_EQ(transfer->holders.count, 1);
  EXPECT_TRUE(Queued(transfer));

  // Disposing it leaves no holder pointing at freed memory.
  fishClientFile_DisposePtr(&transfer);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(g_FishClient->queue.count, 0);
}

TEST_F(fishClientFileTest, AFullQueueRefusesTheNextTransfer)
{
  std::vector<fishClientFile*> made;
  for (int32_t i = 0; i < fishClient_QueueLimit; i++)
  {
    fishClientFile* transfer = nullptr;
    // Transfers without a path need no files on disk, which makes them a cheap way to fill the
    // queue.
    ASSERT_EQ(fishClientFile_InitializePtr(nullptr, nullptr, &transfer), 0);
    made.push_back(transfer);
  }
  fishClientFile extra;
  memset(&extra, 0, sizeof extra);
  // QueueFile is called directly here, without an Initialize that would have set the owner.
  extra.owner = g_FishClient;
  EXPECT_EQ(fishClient_QueueFile(&extra), -2);
  // A transfer that is in the queue gets 0 even when the queue is full, so membership counts
  // before the limit does. The count below confirms that it was not added twice.
  EXPECT_EQ(fishClient_QueueFile(made[0]), 0); // already queued
  fishClientFile* refused = nullptr;
  EXPECT_EQ(fishClientFile_InitializePtr(nullptr, nullptr, &refused), -2);
  EXPECT_EQ(refused, nullptr);
  // With the queue full, the receive form answers -1 where the send form answers -2.
  EXPECT_EQ(fishClientFile_InitializeReceive(&extra, nullptr, "in.zip", "https://localhost/x"), -1);
  EXPECT_EQ(g_FishClient->queue.count, fishClient_QueueLimit);
  // The loop variable is a copy, so only the copy is set to null; the pointers left in the vector
  // are not used again.
  for (fishClientFile* transfer : made)
    fishClientFile_DisposePtr(&transfer);
}

TEST_F(fishClientFileTest, ServerRepliesSetKeysAndState)
{
  const std::string url = "https://fish.example/files/77";
  struct
  {
    const char* name;
    Bytes body;
    int32_t state;
    // Whether all 16 bytes equal the test key afterwards. "short write key" expects true although
    // the transfer fails: the URL and the read key are taken before the write key is found too
    // short. Its body has 2 + 29 + 1 + 16 + 9 = 57 bytes where a full one has 64.
    bool readKey;
    // True only for the accepted reply. "refused" and "wrong version" carry both keys in full and
    // still store neither, so version and code are checked before any key is taken.
    bool writeKey;
  } cases[] = {
    {"accepted", ReplyBody(1, 0, url, 16, 16), fishClientFile_State_SendAccepted, true, true},
    {"already held", ReplyBody(1, 1, url, 16, 0), fishClientFile_State_SendNotNeeded, true,
     false},
    {"refused", ReplyBody(1, 2, url, 16, 16), fishClientFile_State_Failed, false, false},
    {"negative code", ReplyBody(1, -1, url, 16, 16), fishClientFile_State_Failed, false,
     false},
    {"wrong version", ReplyBody(2, 0, url, 16, 16), fishClientFile_State_Failed, false, false},
    {"empty", {}, fishClientFile_State_Failed, false, false},
    {"URL without its end", ReplyBody(1, 0, url, 0, 0, false), fishClientFile_State_Failed, false,
     false},
    {"URL that splits a request", ReplyBody(1, 0, "https://h/x HTTP/1.1\r\nX: y", 16, 16),
     fishClientFile_State_Failed, false, false},
    {"short read key", ReplyBody(1, 0, url, 15, 0), fishClientFile_State_Failed, false, false},
    {"short write key", ReplyBody(1, 0, url, 16, 9), fishClientFile_State_Failed, true, false},
  };
  WriteFileText("f.zip", "data");
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    fishClientFile transfer;
    // The zeroed keys are what makes the false expectations work: a key that was not taken must
    // differ from the test key, which has no zero byte.
    memset(&transfer, 0, sizeof transfer);
    ASSERT_EQ(fishClientFile_Initialize(&transfer, nullptr, "f.zip"), 0);
    transfer.state = fishClientFile_State_SendRequested;
    // The handler returns 1 for bad replies as well; the outcome is in the transfer's state, not
    // in the return value.
    EXPECT_EQ(DeliverReply(&transfer, c.body), 1);
    EXPECT_EQ(transfer.state, c.state);
    EXPECT_EQ(memcmp(transfer.readKey, s_ReadKey, 16) == 0, c.readKey);
    EXPECT_EQ(memcmp(transfer.writeKey, s_WriteKey, 16) == 0, c.writeKey);
    // The URL is compared wherever the read key was taken, which includes the failed "short write
    // key" case.
    if (c.readKey)
    {
      EXPECT_EQ(std::string(transfer.url.data), url);
    }
    fishClientFile_Dispose(&transfer);
  }
  // The log collects over the whole loop, so one look after it covers the messages of the
  // different cases.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Server returned errorcode: 2"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to read readKey from fishServer response!"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to read writeKey from fishServer response!"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "fishTransfer not neccessary!"));

  // The other events of the request.
  fishClientFile transfer;
  memset(&transfer, 0, sizeof transfer);
  ASSERT_EQ(fishClientFile_Initialize(&transfer, nullptr, "f.zip"), 0);
  // A timeout comes without a reply message. It parks the transfer in SendTimeout, and the next
  // step puts it back to Send without any wait, so the request is made again.
  EXPECT_EQ(fishClientFile_req_callback(&transfer, ComMessage_Event_TIMEOUT, nullptr, nullptr, 0), 0);
  EXPECT_EQ(transfer.state, fishClientFile_State_SendTimeout);
  fishClientFile_Work(&transfer, m_Clock.MonotonicMS());
  EXPECT_EQ(transfer.state, fishClientFile_State_Send);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Timeout occured when requesting to send file!"));
  // SENT only reports progress and must leave the state alone, while ERROR ends in Error and not
  // in Failed, the state that leads to a retry.
  EXPECT_EQ(fishClientFile_req_callback(&transfer, ComMessage_Event_SENT, nullptr, nullptr, 0), 0);
  EXPECT_EQ(transfer.state, fishClientFile_State_Send);
  EXPECT_EQ(fishClientFile_req_callback(&transfer, ComMessage_Event_ERROR, nullptr, nullptr, 0), 0);
  EXPECT_EQ(transfer.state, fishClientFile_State_Error);
  fishClientFile_Dispose(&transfer);
}

TEST_F(fishClientFileTest, ShareLinkCarriesTheReadKeyAndOnlySelectorOneTheWriteKey)
{
  WriteFileText("f.zip", "data");
  fishClientFile* transfer = nullptr;
  ASSERT_EQ(fishClientFile_InitializePtr(nullptr, "f.zip", &transfer), 0);
  transfer->state = fishClientFile_State_SendRequested;
  ASSERT_EQ(DeliverReply(transfer, ReplyBody(1, 0, "https://fish.example/f/1", 16, 16)), 1);
  const std::string base = "https://fish.example/f/1?key=";
  EXPECT_EQ(std::string(fishClientFile_GetURL(transfer, 0)), base + s_ReadHex);
  // Any selector other than 1 falls back to the read key, so a wrong value never gives away the
  // right to write.
  EXPECT_EQ(std::string(fishClientFile_GetURL(transfer, 2)), base + s_ReadHex);
  EXPECT_EQ(std::string(fishClientFile_GetURL(transfer, -1)), base + s_ReadHex);
  EXPECT_EQ(std::string(fishClientFile_GetURL(transfer, 1)), base + s_WriteHex);

  // A file the server holds already: no upload, and the read link still works.
  fishClientFile* held = nullptr;
  WriteFileText("g.zip", "data");
  ASSERT_EQ(fishClientFile_InitializePtr(nullptr, "g.zip", &held), 0);
  held->state = fishClientFile_State_SendRequested;
  ASSERT_EQ(DeliverReply(held, ReplyBody(1, 1, "https://fish.example/f/2", 16, 0)), 1);
  // One step takes SendNotNeeded to Done, with no upload between.
  WorkAfter(held, 10);
  EXPECT_EQ(held->state, fishClientFile_State_Done);
  EXPECT_EQ(std::string(fishClientFile_GetURL(held, 0)), std::string("https://fish.example/f/2?key=") + s_ReadHex);
  fishClientFile_DisposePtr(&transfer);
  fishClientFile_DisposePtr(&held);
}

TEST_F(fishClientFileTest, UnheldTransfersTimeOutUnlessWaitingOnThePeer)
{
  WriteFileText("f.zip", "data");
  fishClientFile* done = nullptr;
  fishClientFile* waiting = nullptr;
  fishClientFile* held = nullptr;
  fishClientFile* holder = nullptr;
  // Unlike fishClient_OpenFile, this form does not share by path: the same file gives three
  // separate transfers.
  ASSERT_EQ(fishClientFile_InitializePtr(nullptr, "f.zip", &done), 0);
  ASSERT_EQ(fishClientFile_InitializePtr(nullptr, "f.zip", &waiting), 0);
  ASSERT_EQ(fishClientFile_InitializePtr(nullptr, "f.zip", &held), 0);
  done->state = fishClientFile_State_Done;
  waiting->state = fishClientFile_State_SendRequested;
  held->state = fishClientFile_State_Done;
  ASSERT_EQ(fishClientFile_Attach(held, &holder), 0);

  // The client's task: the first pass sets the deadlines, the disposal comes about 10 s later.
  uint64_t start = m_Clock.MonotonicMS();
  // The client disposes this record itself. From then on the pointer may only be compared, as
  // Queued does, and never dereferenced or disposed again.
  ASSERT_TRUE(PassUntil([&] { return !Queued(done); }));
  uint64_t gone = m_Clock.MonotonicMS() - start;
  // Measured on the fake clock: 10 s are about 1000 passes of 10 ms. The upper bound leaves 200
  // ms, or 20 passes, for setting the deadline and noticing that it has passed.
  EXPECT_GE(gone, 10000u);
  EXPECT_LE(gone, 10200u);
  EXPECT_TRUE(Queued(waiting));
  EXPECT_TRUE(Queued(held));
  EXPECT_EQ(waiting->state, fishClientFile_State_SendRequested);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Pushed fishFile timeout 10 seconds forward!"));

  // Once its holder goes, the held one times out too.
  fishClient_CloseFile(&holder);
  ASSERT_TRUE(PassUntil([&] { return !Queued(held); }));
  EXPECT_TRUE(Queued(waiting));
  // This one never times out while it waits for the reply, so the test has to dispose it; the
  // other two are already gone.
  fishClientFile_DisposePtr(&waiting);
}

TEST_F(fishClientFileTest, AFailedTransferRetriesAfterFiveSeconds)
{
  fishClientFile* transfer = nullptr;
  fishClientFile* holder = nullptr;
  // Nothing connects to this address: the steps below are made by hand and end as soon as the
  // transfer is back in Receive.
  ASSERT_EQ(fishClientFile_InitializeReceivePtr(nullptr, "in.zip", "https://localhost:1/x", &transfer), 0);
  EXPECT_EQ(transfer->state, fishClientFile_State_Receive);
  EXPECT_EQ(fishClientFile_Receive(transfer), 1);
  ASSERT_EQ(fishClientFile_Attach(transfer, &holder), 0);
  transfer->state = fishClientFile_State_Failed;
  WorkAfter(transfer, 10);
  EXPECT_EQ(transfer->state, fishClientFile_State_Restart);
  // The failure is handled at 10 ms, which sets the retry for 5010 ms. This step reaches 4990 ms
  // and still waits; the next one, 20 ms later, reaches 5010 ms and goes on.
  WorkAfter(transfer, 4980);
  EXPECT_EQ(transfer->state, fishClientFile_State_Restart);
  WorkAfter(transfer, 20);
  EXPECT_EQ(transfer->state, fishClientFile_State_Receive);

  // A send transfer restarts by asking again.
  WriteFileText("out.zip", "x");
  fishClientFile* send = nullptr;
  ASSERT_EQ(fishClientFile_InitializePtr(nullptr, "out.zip", &send), 0);
  // Set by hand, Restart carries no wait from an earlier failure, so the first step already leaves
  // it.
  send->state = fishClientFile_State_Restart;
  WorkAfter(send, 10);
  EXPECT_EQ(send->state, fishClientFile_State_Send);

  EXPECT_EQ(fishClientFile_InitializeReceivePtr(nullptr, "", "https://localhost/x", &transfer), -2);
  EXPECT_EQ(fishClient_OpenFileForReceive("in.zip", nullptr, &holder), -2);
  fishClient_CloseFile(&holder);
  fishClientFile_DisposePtr(&send);
}

TEST_F(fishClientFileTest, UploadGoesOverTLSWithTheWriteKey)
{
  const std::string bytes = Pattern(12000); // more than one 10240-byte block
  // Declared before the server, so that it is destroyed after it: the server's thread writes here.
  fishstore::Stored stored;
  fishstore::UploadServer server(s_Authority->server, &stored);
  // Has to be set before the first pass, since the URL in the reply names no port.
  g_fishClient_Settings.uploadPort = server.Port();
  fishClientFile transfer;
  Accepted(&transfer, "up.zip", bytes);
  ASSERT_TRUE(PassUntilState(&transfer, fishClientFile_State_Done));
  // The server's thread fills stored, so it is read only after the thread has ended.
  server.Join();
  EXPECT_EQ(server.handshake.load(), 0);
  // Position 0 means that the head begins with this request line. Host shows the URL's name
  // without the port from the settings.
  EXPECT_EQ(stored.head.find(std::string("PUT /files/b7?key=") + s_WriteHex + " HTTP/1.1\r\nHost: localhost\r\n"), 0u)
      << stored.head;
  EXPECT_NE(stored.head.find("Content-Length: 12000\r\n"), std::string::npos);
  EXPECT_EQ(stored.body, bytes);
  EXPECT_EQ(stored.head.find(s_ReadHex), std::string::npos);
  EXPECT_FLOAT_EQ(transfer.progress, 100.0f);
  EXPECT_EQ(transfer.http, nullptr);
  fishClientFile_Dispose(&transfer);
}

TEST_F(fishClientFileTest, UploadRefusedByTheServerFailsAndRetries)
{
  TlsTestServer server(s_Authority->server, [](const std::string& received, std::string* reply) {
    std::string head, body;
    // False asks for more data, so the refusal is sent only after the whole body has arrived.
    if (!fishstore::CompleteRequest(received, &head, &body))
      return false;
    *reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    return true;
  });
  g_fishClient_Settings.uploadPort = server.Port();
  fishClientFile transfer;
  Accepted(&transfer, "up.zip", "payload");
  // Waits for Restart and not for Failed, because Failed lasts only until the next step, while
  // Restart lasts 5 s of fake time, or 500 passes.
  ASSERT_TRUE(PassUntilState(&transfer, fishClientFile_State_Restart));
  EXPECT_NE(transfer.waitUntil, 0u);
  fishClientFile_Dispose(&transfer);
}

TEST_F(fishClientFileTest, DownloadStoresTheServedBytes)
{
  const std::string bytes = Pattern(9000);
  fishstore::DownloadServer server(s_Authority->server, bytes);
  // A download takes its port from the URL itself; uploadPort plays no part.
  const std::string url = "https://localhost:" + std::to_string(server.Port()) + "/files/b7?key=" + s_ReadHex;
  fishClientFile* holder = nullptr;
  ASSERT_EQ(fishClient_OpenFileForReceive("in/bundle.zip", url.c_str(), &holder), 0);
  fishClientFile* transfer = holder;
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->direction, fishClientFile_Direction_Receive);
  // The directory may be made after the open because no pass has run yet; it has to be there
  // before the transfer writes its file.
  mkdir(PathOf("in").c_str(), 0755);
  ASSERT_TRUE(PassUntilState(transfer, fishClientFile_State_Done));
  server.Join();
  EXPECT_EQ(ReadFileText("in/bundle.zip"), bytes);
  EXPECT_FLOAT_EQ(transfer->progress, 100.0f);
  // The share link's key stays out of the log.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "/files/b7?key=***"));
  for (const FilesLoggedLine& line : FilesLoggedLines())
    if (line.tag.rfind("fishClient", 0) == 0)
    {
      EXPECT_EQ(line.text.find(s_ReadHex), std::string::npos) << line.tag << ": " << line.text;
    }
  fishClient_CloseFile(&holder);
}

TEST_F(fishClientFileTest, DownloadFailureRetries)
{
  // The error reply has a body on purpose: its four bytes must not end up as the received file.
  fishstore::DownloadServer server(s_Authority->server, "gone", "404 Not Found");
  const std::string url = "https://localhost:" + std::to_string(server.Port()) + "/files/none";
  fishClientFile* holder = nullptr;
  ASSERT_EQ(fishClient_OpenFileForReceive("in.zip", url.c_str(), &holder), 0);
  fishClientFile* transfer = holder;
  ASSERT_TRUE(PassUntilState(transfer, fishClientFile_State_Restart));
  server.Join();
  EXPECT_FALSE(File_Exist("in.zip"));
  fishClient_CloseFile(&holder);
}

// The HTTP request outlives a transfer disposed while it runs: its late callback must not reach the
// record. The records are the test's own storage here, so a callback that still reached one would
// show in its state (the sanitizer build also catches it with records freed by the Ptr forms).
TEST_F(fishClientFileTest, DisposingDuringAnHTTPTransferDropsItsCallback)
{
  fishstore::Stored stored;
  // Held back until Release, so the request is certain to be unfinished when its transfer is
  // disposed.
  fishstore::UploadServer upload(s_Authority->server, &stored, true);
  g_fishClient_Settings.uploadPort = upload.Port();
  fishClientFile sending;
  Accepted(&sending, "up.zip", Pattern(3000));
  // In Sending the HTTP request exists, which is what gives the disposal something to cut loose
  // from.
  ASSERT_TRUE(PassUntilState(&sending, fishClientFile_State_Sending));
  ASSERT_NE(sending.http, nullptr);

  fishstore::DownloadServer download(s_Authority->server, "late bytes", "200 OK", true);
  const std::string url = "https://localhost:" + std::to_string(download.Port()) + "/files/d";
  fishClientFile receiving;
  memset(&receiving, 0, sizeof receiving);
  ASSERT_EQ(fishClientFile_InitializeReceive(&receiving, nullptr, "late.zip", url.c_str()), 0);
  ASSERT_TRUE(PassUntilState(&receiving, fishClientFile_State_Receiving));

  // Both disposals come before the servers are released; the other way round, the callbacks could
  // arrive while the records are still in use.
  fishClientFile_Dispose(&sending);
  fishClientFile_Dispose(&receiving);
  EXPECT_EQ(g_FishClient->queue.count, 0);
  upload.Release();
  download.Release();
  // Both requests finish and call back.
  EXPECT_TRUE(PassUntil([&] { return File_Exist("late.zip") && upload.handshake.load() != 1; }));
  // The file can appear before the last callback has run, so 100 more passes, with about a
  // millisecond of real time each, give a late one the chance to show.
  for (int i = 0; i < 100; i++)
  {
    Pass();
    poll(nullptr, 0, 1);
  }
  upload.Join();
  download.Join();
  // The whole body arrived although its transfer was gone, so the request really did run on.
  EXPECT_EQ(stored.body.size(), 3000u);
  EXPECT_EQ(ReadFileText("late.zip"), "late bytes");
  // Disposal left state and progress at zero; a callback reaching the record would have set a
  // finished or failed state.
  EXPECT_EQ(sending.state, 0);
  EXPECT_EQ(sending.progress, 0.0f);
  EXPECT_EQ(receiving.state, 0);
  EXPECT_EQ(receiving.progress, 0.0f);
}

} // namespace
