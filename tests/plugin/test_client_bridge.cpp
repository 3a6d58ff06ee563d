// Loading the client library, creating and destroying clients, and the
// callback record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_internal.h"
#include "fault_injection.h"
#include "log_capture.h"
#include "standin_loader.h"
#include "standin_recorder.h"

namespace {

const std::string kCreateFn = "CorvaneWebRTCClient_Create";

// The log, the recorder, the armed faults and client_callback are shared by the whole process, so
// each test has to start from a known state and leave none of its own behind.
class ClientBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture::install();
    log_capture::clear();
    recorder::reset();
    faults::reset();
  }
  // The record would otherwise survive into the next test, and the allocate-once test begins by
  // requiring client_callback to be null.
  void TearDown() override {
    release_client_callback();
    faults::reset();
  }
};

TEST_F(ClientBridge, DestroyOfNullDoesNothing) {
  CorvaneWebRTCClient_Destroy(nullptr);
  EXPECT_TRUE(log_capture::lines().empty());
  EXPECT_EQ(recorder::snapshot().destroys, 0);
}

TEST_F(ClientBridge, MissingLibraryLogsLoaderErrorAndReturnsNull) {
  // A precondition: with the library already loaded, as in the tests below, Create would succeed
  // and the failure path would not run.
  ASSERT_FALSE(standin_loaded("complete"));
  EXPECT_EQ(CorvaneWebRTCClient_Create(nullptr), nullptr);
  const auto lines = log_capture::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(lines[0].tag, "WebRTC-SDK");
  // The loader's own text follows.
  EXPECT_THAT(lines[0].message, ::testing::AllOf(::testing::StartsWith(kCreateFn + ", open so fail, error "),
                                                 ::testing::HasSubstr("libcorvanewebrtc.so")));
}

TEST_F(ClientBridge, LibraryWithoutCreateEntryIsClosedAgain) {
  // The test holds a reference of its own, which lets Create find the library and lets the check
  // at the end tell whether Create gave its reference back.
  void* own = open_standin("no_create");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(CorvaneWebRTCClient_Create(nullptr), nullptr);
  EXPECT_EQ(log_capture::lines(),
            (std::vector<LogLine>{
                {ANDROID_LOG_ERROR, "WebRTC-SDK", kCreateFn + ", createCorvaneWebRTCClient not found"}}));
  // Loaded libraries are reference counted. Only once the test's reference is gone does a library
  // that is still loaded point to one kept by Create.
  dlclose(own);
  EXPECT_FALSE(standin_loaded("no_create")) << "Create left a reference open";
}

TEST_F(ClientBridge, CreatePassesItsPointerOnUntouched) {
  void* own = open_standin("complete");
  ASSERT_NE(own, nullptr);
  ClientCallbacks record{};
  // A pointer that would fault if Create read through it.
  auto* bogus = reinterpret_cast<ClientCallbacks*>(static_cast<uintptr_t>(0x10));
  // Null, a real record and an unreadable address all have to reach the library as the same
  // pointer value. Null is no error here: it yields a handle like the others.
  for (ClientCallbacks* given : {static_cast<ClientCallbacks*>(nullptr), &record, bogus}) {
    CorvaneWebRTCClient* handle = CorvaneWebRTCClient_Create(given);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(recorder::snapshot().last_callbacks, given);
    EXPECT_NE(handle->lib_handle, nullptr);
    EXPECT_EQ(handle->client, recorder::snapshot().last_created);
    CorvaneWebRTCClient_Destroy(handle);
  }
  EXPECT_TRUE(log_capture::lines().empty()) << "success is not logged";
  dlclose(own);
}

TEST_F(ClientBridge, DestroyHandsTheStoredClientToTheLibrary) {
  void* own = open_standin("complete");
  CorvaneWebRTCClient* handle = CorvaneWebRTCClient_Create(nullptr);
  ASSERT_NE(handle, nullptr);
  // Copied out first, because the handle must not be read once Destroy has taken it.
  void* client = handle->client;
  ASSERT_NE(client, nullptr);
  CorvaneWebRTCClient_Destroy(handle);
  EXPECT_EQ(recorder::snapshot().destroys, 1);
  EXPECT_EQ(recorder::snapshot().last_destroyed, client);
  dlclose(own);
  // Both references, the test's and the handle's, have to be gone for this to hold.
  EXPECT_FALSE(standin_loaded("complete"));
}

TEST_F(ClientBridge, LibraryWithoutDestroyEntryIsStillClosed) {
  void* own = open_standin("no_destroy");
  CorvaneWebRTCClient* handle = CorvaneWebRTCClient_Create(nullptr);
  ASSERT_NE(handle, nullptr);
  // Given up before Destroy this time, so the handle's reference is the last one and the unloading
  // below can only come from Destroy.
  dlclose(own);
  ASSERT_TRUE(standin_loaded("no_destroy")) << "the handle holds its own reference";
  CorvaneWebRTCClient_Destroy(handle);
  EXPECT_FALSE(standin_loaded("no_destroy"));
  // A missing destroy entry is passed over silently, unlike a missing create entry, which is
  // logged.
  EXPECT_TRUE(log_capture::lines().empty());
}

// Create does not treat a null client as a failure. The caller gets a handle that owns a library
// reference and still has to go through Destroy.
TEST_F(ClientBridge, NullClientObjectStillYieldsAHandle) {
  void* own = open_standin("create_null");
  CorvaneWebRTCClient* handle = CorvaneWebRTCClient_Create(nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->client, nullptr);
  CorvaneWebRTCClient_Destroy(handle);
  EXPECT_EQ(recorder::snapshot().last_destroyed, nullptr);
  dlclose(own);
}

TEST_F(ClientBridge, EachHandleHoldsItsOwnLibraryReference) {
  void* own = open_standin("complete");
  CorvaneWebRTCClient* first = CorvaneWebRTCClient_Create(nullptr);
  CorvaneWebRTCClient* second = CorvaneWebRTCClient_Create(nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Three references exist before this call: the test's and one for each handle. It leaves two,
  // the first Destroy leaves one, and the second unloads the library.
  dlclose(own);
  CorvaneWebRTCClient_Destroy(first);
  EXPECT_TRUE(standin_loaded("complete")) << "the second handle's reference keeps it loaded";
  CorvaneWebRTCClient_Destroy(second);
  EXPECT_FALSE(standin_loaded("complete"));
  EXPECT_EQ(recorder::snapshot().destroys, 2);
}

TEST_F(ClientBridge, CreateThatCannotAllocateOpensNothingAndLogsNothing) {
  void* own = open_standin("complete");
  // A baseline, because opening the library for the test may already have been counted.
  const int opens = faults::calls(faults::Fn::kDlopen);
  // Fails the allocation of the handle. Create makes it before dlopen, so on failure there is no
  // library reference to undo and the open count stays where it was.
  faults::arm_malloc_size(sizeof(CorvaneWebRTCClient));
  EXPECT_EQ(CorvaneWebRTCClient_Create(nullptr), nullptr);
  EXPECT_EQ(faults::calls(faults::Fn::kDlopen), opens) << "the library is not opened";
  EXPECT_EQ(recorder::snapshot().creates, 0);
  EXPECT_TRUE(log_capture::lines().empty());
  dlclose(own);
}

TEST_F(ClientBridge, CallbackRecordIsAllocatedOnceAndAlwaysCarriesTheHandler) {
  ASSERT_EQ(client_callback, nullptr);
  ASSERT_TRUE(init_corvane_webrtc_client_callback());
  ClientCallbacks* first = client_callback;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->on_connect_success, &connect_to_services_success);
  // Cleared by hand to tell the two effects of a second init apart: the record is reused, yet its
  // handler is written again.
  first->on_connect_success = nullptr;
  ASSERT_TRUE(init_corvane_webrtc_client_callback());
  EXPECT_EQ(client_callback, first) << "a second init allocates nothing";
  EXPECT_EQ(client_callback->on_connect_success, &connect_to_services_success) << "re-set on every init";

  release_client_callback();
  EXPECT_EQ(client_callback, nullptr);
  // Releasing twice must be harmless, since TearDown also releases after tests that never made a
  // record or already dropped it.
  release_client_callback();
  EXPECT_EQ(client_callback, nullptr);
  ASSERT_TRUE(init_corvane_webrtc_client_callback());
  // Compared with null rather than with the first pointer, because malloc may hand the same
  // address out again.
  EXPECT_NE(client_callback, nullptr) << "init after release allocates afresh";
  EXPECT_TRUE(log_capture::lines().empty());
}

TEST_F(ClientBridge, CallbackRecordAllocationFailureIsRetriedLater) {
  faults::arm_malloc_size(sizeof(ClientCallbacks));
  EXPECT_FALSE(init_corvane_webrtc_client_callback());
  // The pointer has to stay null after a failure, as that is what makes the next init try the
  // allocation again.
  EXPECT_EQ(client_callback, nullptr);
  EXPECT_EQ(log_capture::lines(),
            (std::vector<LogLine>{{ANDROID_LOG_ERROR, "WebRTC-SDK",
                                   "init_corvane_webrtc_client_callback, init client callback fail"}}));
  // No faults::reset() is needed in between: the armed failure is used up by the first attempt.
  EXPECT_TRUE(init_corvane_webrtc_client_callback());
  EXPECT_NE(client_callback, nullptr);
}

TEST_F(ClientBridge, ConnectHandlerOnlyLogs) {
  ASSERT_TRUE(init_corvane_webrtc_client_callback());
  // Called through the record, the way the client library would reach it. The comparison covers
  // the entire log, so one debug line and nothing else may appear.
  client_callback->on_connect_success();
  EXPECT_EQ(log_capture::lines(),
            (std::vector<LogLine>{{ANDROID_LOG_DEBUG, "WebRTC-SDK", "connect_to_services_success"}}));
}

}  // namespace
