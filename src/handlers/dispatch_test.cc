#include "handlers/dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "computer/computer_request.h"
#include "testing/fake_desktop.h"
#include "testing/temp_dir.h"

namespace tovra {
namespace {

namespace asio = boost::asio;

// Runs one request through the dispatcher and returns the response text.
std::string dispatch(const Executor& executor, const std::string& request_text,
                     ComputerService* computer = nullptr) {
  auto request = decode_request(request_text);
  EXPECT_TRUE(request) << request.error();
  asio::io_context io;
  asio::thread_pool pool(2);
  std::string out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Response r =
            co_await handle_request(Services{executor, pool, computer}, std::move(*request));
        out = encode_response(r);
      },
      asio::detached);
  io.run();
  pool.join();
  return out;
}

TEST(Dispatch, AnswersEveryRequestOnce) {
  testing::TempDir dir;
  Executor executor(dir.path());
  struct Case {
    std::string request, response;
  } cases[] = {
      {R"({"id":"1","type":"nope"})",
       R"({"id":"1","payload":{"error":"unknown request type: nope"},"success":false,"type":"nope_result"})"},
      {R"({"type":"EXEC","payload":{"command":"true"}})",
       R"({"id":"","payload":{"error":"unknown request type: EXEC"},"success":false,"type":"EXEC_result"})"},
      {R"({"id":"2","type":"exec ","payload":{}})",
       R"({"id":"2","payload":{"error":"unknown request type: exec "},"success":false,"type":"exec _result"})"},
      {R"({"id":"3","type":"exec","payload":{"cwd":"x"}})",
       R"({"id":"3","payload":{"error":"missing field `command`"},"success":false,"type":"exec_result"})"},
      {R"({"id":"4","type":"exec","payload":null})",
       R"({"id":"4","payload":{"error":"invalid type: null, expected struct ExecPayload"},"success":false,"type":"exec_result"})"},
      {R"({"id":"5","type":"exec","payload":["echo hi",null,5]})",
       R"({"id":"5","payload":{"exit_code":0,"stderr":"","stdout":"hi\n"},"success":true,"type":"exec_result"})"},
      {R"({"id":"6","type":"exec","payload":{"command":"sleep 2","timeout":1}})",
       R"({"id":"6","payload":{"exit_code":-1,"stderr":"command timed out after 1s","stdout":""},"success":true,"type":"exec_result"})"},
      {R"({"id":"7","type":"read_file","payload":null})",
       R"({"id":"7","payload":{"error":"invalid type: null, expected struct FilePayload"},"success":false,"type":"read_file_result"})"},
      {R"({"id":"8","type":"write_file","payload":{"path":"a.txt","extra":1}})",
       R"({"id":"8","payload":{},"success":true,"type":"write_file_result"})"},
      {R"({"id":"9","type":"read_file","payload":{"path":"a.txt"}})",
       R"({"id":"9","payload":{"content":""},"success":true,"type":"read_file_result"})"},
      {R"({"id":"10","type":"write_file_bytes","payload":{"path":"b.bin","data":"/w=="}})",
       R"({"id":"10","payload":{},"success":true,"type":"write_file_bytes_result"})"},
      {R"({"id":"11","type":"read_file_bytes","payload":{"path":"b.bin"}})",
       R"({"id":"11","payload":{"data":"/w=="},"success":true,"type":"read_file_bytes_result"})"},
      {R"({"id":"12","type":"read_file","payload":{"path":"../x"}})",
       R"({"id":"12","payload":{"error":"path \"../x\" is outside the working directory"},"success":false,"type":"read_file_result"})"},
      {R"({"id":"13","type":"find_files","payload":{"root":"","pattern":"*.bin"}})",
       R"({"id":"13","payload":{"files":["b.bin"]},"success":true,"type":"find_files_result"})"},
      {R"({"id":"14","type":"search_in_files","payload":{"root":"","pattern":"x","include":"["}})",
       R"({"id":"14","payload":{"error":"invalid include glob: error parsing glob '[': unclosed character class; missing ']'"},"success":false,"type":"search_in_files_result"})"},
      {R"({"id":"15","type":"pty_close","payload":{}})",
       R"({"id":"15","payload":{"error":"missing field `session_id`"},"success":false,"type":"pty_close_result"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(dispatch(executor, c.request), c.response);
  }
}

TEST(Dispatch, AbnormalEndIsAnswered) {
  Request req{"9", "read_file", json::Value()};
  struct NotAnError {};
  struct Case {
    std::exception_ptr error;
    std::string text;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom \"x\"")),
       R"(task 4 panicked with message \"boom \\\"x\\\"\")"},
      {std::make_exception_ptr(NotAnError{}), "task 4 panicked"},
      {std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
       "task 4 was cancelled"},
  };
  for (const auto& c : cases) {
    std::string want = R"({"id":"9","payload":{"error":")" + c.text +
                       R"("},"success":false,"type":"read_file_result"})";
    EXPECT_EQ(encode_response(abnormal_end(req, 4, c.error)), want);
  }
  // Out of memory is the system's text, after the route's own context.
  struct Oom {
    const char* type;
    std::string text;
  } ooms[] = {{"read_file", os_error("read file", ENOMEM)},
              {"list_files", os_error("list directory", ENOMEM)},
              {"write_file_bytes", os_error("write file", ENOMEM)},
              {"search_in_files", os_error_text(ENOMEM)},
              {"exec", os_error_text(ENOMEM)}};
  for (const auto& c : ooms) {
    SCOPED_TRACE(c.type);
    Response r = abnormal_end(Request{"9", c.type, json::Value()}, 4,
                              std::make_exception_ptr(std::bad_alloc()));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(json::write(r.payload), json::write(error_object(c.text)));
  }
}

TEST(Dispatch, ComputerRows) {
  testing::TempDir dir;
  Executor executor(dir.path());
  testing::FakeDesktop desk;
  desk.trusted = false;
  ComputerService computer(desk.env());
  struct Case {
    std::string request, response;
  } cases[] = {
      // Whatever the payload holds, the status is the answer.
      {R"({"id":"1","type":"computer_status","payload":{"made_up":[1]}})",
       R"({"id":"1","payload":{"accessibility_permission":"denied","platform":"macos",)"
       R"("reason":"accessibility permission is required","screen_capture_permission":"granted",)"
       R"("supported":false},"success":true,"type":"computer_status_result"})"},
      {R"({"id":"2","type":"computer_status","payload":"x"})",
       R"({"id":"2","payload":{"accessibility_permission":"denied","platform":"macos",)"
       R"("reason":"accessibility permission is required","screen_capture_permission":"granted",)"
       R"("supported":false},"success":true,"type":"computer_status_result"})"},
      {R"({"id":"3","type":"computer_action","payload":{"action":"left_click"}})",
       R"({"id":"3","payload":{"error":"accessibility permission is required"},"success":false,)"
       R"("type":"computer_action_result"})"},
      {R"({"id":"4","type":"computer_action","payload":{"coordinate":[1,2]}})",
       R"({"id":"4","payload":{"error":"missing field `action`"},"success":false,)"
       R"("type":"computer_action_result"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(dispatch(executor, c.request, &computer), c.response);
  }
  EXPECT_TRUE(desk.state.log.empty());  // nothing was synthesised

  desk.trusted = true;
  desk.state.pointer = {1439, 899};
  EXPECT_EQ(
      dispatch(executor,
               R"({"id":"5","type":"computer_action","payload":{"action":"cursor_position"}})",
               &computer),
      R"({"id":"5","payload":{"action":"cursor_position","cursor_position":[1355,847],)"
      R"("desktop_context":{"capabilities":{"focused_element":"unsupported","frontmost_app":"unsupported",)"
      R"("frontmost_window":"unsupported"},"collection_error":"failed to read frontmost application"},)"
      R"("screen":{"capture_height_px":1800,"capture_width_px":2880,"display_height_px":900,)"
      R"("display_id":"primary:1","display_origin_x_px":0,"display_origin_y_px":0,)"
      R"("display_scale_factor":2.0,"display_width_px":1440},"success":true},"success":true,)"
      R"("type":"computer_action_result"})");

  // A desktop call that throws fails the action with the exception's text.
  desk.throw_in_displays = "display server gone";
  EXPECT_EQ(dispatch(executor, R"({"id":"6","type":"computer_action","payload":{"action":"wait"}})",
                     &computer),
            R"({"id":"6","payload":{"error":"display server gone"},"success":false,)"
            R"("type":"computer_action_result"})");
}

}  // namespace
}  // namespace tovra
