#include "computer/desktop_context.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "computer/desktop_context_text.h"
#include "testing/fake_desktop.h"

namespace tovra {
namespace {

using Data = std::shared_ptr<testing::FakeElementData>;

TEST(TruncateText, TrimsDropsBlanksAndCutsByCharacters) {
  struct Case {
    std::optional<std::string> text;
    size_t limit;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, 5, std::nullopt},
      {"   ", 5, std::nullopt},
      {"\u00a0\u3000", 5, std::nullopt},  // Unicode spaces are trimmed too
      {"  hello  ", 5, "hello"},
      {"hello!", 5, "hello..."},
      {"ééééé", 4, "éééé..."},  // characters, not bytes
      {"日本語テキスト", 3, "日本語..."},
      {std::string(200, 'a'), 160, std::string(160, 'a') + "..."},
      {std::string("ab\xff"), 5, "ab\xef\xbf\xbd"},  // invalid UTF-8 decoded lossily
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(truncate_text(c.text, c.limit), c.expected);
  }
}

TEST(RoundBounds, HalvesAwayFromZeroAndNoNegativeSizes) {
  auto b = round_bounds({-10.5, 2.5, -3.0, 99.5});
  EXPECT_EQ(b, (ComputerBoundsPayload{-11, 3, 0, 100}));
}

struct Scene {
  testing::FakeDesktop desk;
  testing::FakeDesktopState& s = desk.state;
  std::vector<std::string> sleeps;

  Data make(std::map<Attribute, std::string> texts, std::optional<int64_t> pid = std::nullopt) {
    auto d = std::make_shared<testing::FakeElementData>();
    d->texts = std::move(texts);
    d->pid = pid;
    return d;
  }
  ComputerDesktopContextPayload capture() {
    auto reader = desk.accessibility();
    auto out = capture_desktop_context(
        *reader, [&](std::chrono::milliseconds d) { sleeps.push_back(std::to_string(d.count())); });
    EXPECT_EQ(s.live_elements, 0);  // everything read was released
    return out;
  }
  std::string json() { return json::write(record::encode(capture())); }
};

TEST(DesktopContext, FullRead) {
  Scene sc;
  Data app = sc.make({{Attribute::title, "  TextEdit  "}}, 42);
  Data window = sc.make({{Attribute::title, std::string(200, 'w')},
                         {Attribute::role, "AXWindow"},
                         {Attribute::subrole, "   "}});
  window->bounds = RawBounds{10.4, 20.5, 800.6, -1};
  Data field = sc.make({{Attribute::role, "AXTextField"}, {Attribute::description, "Search"}});
  field->flags = {{Attribute::editable, true}, {Attribute::focused, true}};
  // AXValue is a number here: no preview. The element's own window is not
  // the one described: the application's comes first.
  field->elements[Attribute::window] = sc.make({{Attribute::title, "other"}});
  app->elements[Attribute::main_window] = window;
  sc.s.root->elements = {{Attribute::focused_application, app},
                         {Attribute::focused_ui_element, field}};
  sc.s.workspace_answers = {std::nullopt};

  EXPECT_EQ(
      sc.json(),
      R"({"capabilities":{"focused_element":"full","frontmost_app":"full","frontmost_window":"full"},)"
      R"("focused_element":{"description":"Search","editable":true,"focused":true,"role":"AXTextField"},)"
      R"("frontmost_app":{"name":"TextEdit","pid":42},)"
      R"("frontmost_window":{"bounds":{"height":0,"width":801,"x":10,"y":21},"role":"AXWindow",)"
      R"("title":")" +
          std::string(160, 'w') + R"(..."},"is_desktop_state":false})");
  EXPECT_TRUE(sc.sleeps.empty());
}

TEST(DesktopContext, DesktopStateRule) {
  struct Case {
    std::string name;
    std::string app_name;
    std::optional<std::string> window_title;
    std::optional<std::string> element_role;
    std::optional<bool> editable;
    bool expected;
    std::string window_subrole = "";
  } cases[] = {
      {"finder, nothing focused, no window", "Finder", std::nullopt, std::nullopt, std::nullopt,
       true},
      {"finder, icon view, blank title", "FINDER", "   ", "AXScrollArea", std::nullopt, true},
      {"finder, list in titled window", "Finder", "Documents", "AXList", false, true},
      {"finder, outline in titled window", "finder", "Documents", "AXOutline", std::nullopt, true},
      {"finder, editable field", "Finder", std::nullopt, "AXTextField", true, false},
      {"finder, button in titled window", "Finder", "Documents", "AXButton", std::nullopt, false},
      {"finder, titled window, nothing focused", "Finder", "Documents", std::nullopt, std::nullopt,
       false},
      {"another application", "Terminal", std::nullopt, std::nullopt, std::nullopt, false},
      // A window of the desktop type is the desktop, titled or not.
      {"desktop window with a title", "Finder", "pcmanfm", "layered pane", std::nullopt, true,
       "desktop"},
      {"desktop window, editable field", "Finder", "pcmanfm", "text", true, false, "desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene sc;
    Data app = sc.make({}, 7);
    if (c.window_title) {
      app->elements[Attribute::focused_window] =
          sc.make({{Attribute::title, *c.window_title}, {Attribute::subrole, c.window_subrole}});
    }
    sc.s.root->elements[Attribute::focused_application] = app;
    if (c.element_role) {
      Data e = sc.make({{Attribute::role, *c.element_role}}, 7);
      if (c.editable) e->flags[Attribute::editable] = *c.editable;
      sc.s.root->elements[Attribute::focused_ui_element] = e;
    }
    sc.s.workspace_answers = {WorkspaceApp{c.app_name, std::nullopt, 7}};
    EXPECT_EQ(sc.capture().is_desktop_state, c.expected);
  }
}

TEST(DesktopContext, WorkspaceFallbackAfterThreeReads) {
  Scene sc;
  sc.s.focus_missing_reads = 3;
  sc.s.workspace_answers = {WorkspaceApp{"Safari", "com.apple.Safari", 300}};
  EXPECT_EQ(
      sc.json(),
      R"({"capabilities":{"focused_element":"unsupported","frontmost_app":"full","frontmost_window":"unsupported"},)"
      R"("collection_error":"accessibility frontmost application unavailable; recovered via NSWorkspace fallback",)"
      R"("frontmost_app":{"bundle_id":"com.apple.Safari","name":"Safari","pid":300},"is_desktop_state":false})");
  EXPECT_EQ(sc.sleeps, (std::vector<std::string>{"75", "75"}));
  EXPECT_EQ(sc.s.focus_reads, 3);
}

TEST(DesktopContext, RetryStopsWhenTheFocusAppears) {
  Scene sc;
  sc.s.focus_missing_reads = 1;
  sc.s.root->elements[Attribute::focused_application] = sc.make({{Attribute::title, "Mail"}}, 9);
  auto ctx = sc.capture();
  EXPECT_EQ(sc.sleeps, (std::vector<std::string>{"75"}));
  ASSERT_TRUE(ctx.frontmost_app);
  EXPECT_EQ(ctx.frontmost_app->name, "Mail");
  EXPECT_EQ(ctx.capabilities.frontmost_app, "full");
  EXPECT_FALSE(ctx.collection_error);
}

TEST(DesktopContext, ElementOnlyFallbacks) {
  struct Case {
    std::string name;
    std::deque<std::optional<WorkspaceApp>> workspace;
    std::string app_word;
    std::string error;
    std::string app_json;
  } cases[] = {
      // The workspace names another process: its application is reported,
      // but the element's pid is the one compared.
      {"workspace disagrees",
       {WorkspaceApp{"Dock", std::nullopt, 5}},
       "unsupported",
       "frontmost application temporarily unavailable; recovered via focused element fallback",
       R"({"name":"Dock","pid":5})"},
      {"workspace agrees",
       {WorkspaceApp{"Notes", std::nullopt, 8}},
       "full",
       "accessibility frontmost application unavailable; recovered via NSWorkspace fallback",
       R"({"name":"Notes","pid":8})"},
      {"workspace agrees once",
       {WorkspaceApp{"Notes", std::nullopt, 8}, WorkspaceApp{"Notes", std::nullopt, 8},
        std::nullopt},
       "partial",
       "frontmost application temporarily unavailable; recovered via focused element fallback",
       R"({"name":"Notes","pid":8})"},
      {"no workspace",
       {std::nullopt},
       "unsupported",
       "frontmost application temporarily unavailable; recovered via focused element fallback",
       R"({"name":"notesd","pid":8})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene sc;
    Data e = sc.make({{Attribute::role, "AXTextArea"}}, 8);
    e->elements[Attribute::top_level_ui_element] = sc.make({{Attribute::title, "Note"}});
    sc.s.root->elements[Attribute::focused_ui_element] = e;
    sc.s.process_names[8] = "notesd";
    sc.s.workspace_answers = c.workspace;
    auto ctx = sc.capture();
    EXPECT_EQ(ctx.capabilities.frontmost_app, c.app_word);
    EXPECT_EQ(ctx.capabilities.frontmost_window, "partial");
    EXPECT_EQ(ctx.capabilities.focused_element, "full");
    EXPECT_EQ(ctx.collection_error, c.error);
    EXPECT_EQ(json::write(record::encode(*ctx.frontmost_app)), c.app_json);
    EXPECT_EQ(ctx.frontmost_window->title, "Note");
  }
}

TEST(DesktopContext, ApplicationNameFallbacksAndHardStops) {
  {
    Scene sc;  // no title, no workspace: the process name, else "pid:{}"
    sc.s.root->elements[Attribute::focused_application] = sc.make({{Attribute::title, " "}}, 12);
    EXPECT_EQ(sc.capture().frontmost_app->name, "pid:12");
    sc.s.process_names[12] = "helper";
    EXPECT_EQ(sc.capture().frontmost_app->name, "helper");
  }
  {
    Scene sc;  // a pid of 0 from the application falls through to the element
    sc.s.root->elements[Attribute::focused_application] = sc.make({}, 0);
    sc.s.root->elements[Attribute::focused_ui_element] = sc.make({}, 31);
    EXPECT_EQ(sc.capture().frontmost_app->pid, 31);
  }
  {
    Scene sc;
    sc.s.focus_missing_reads = 3;
    sc.s.workspace_answers = {WorkspaceApp{"Ghost", std::nullopt, -1}};  // not a process
    EXPECT_EQ(
        sc.json(),
        R"({"capabilities":{"focused_element":"unsupported","frontmost_app":"unsupported",)"
        R"("frontmost_window":"unsupported"},"collection_error":"failed to read frontmost application"})");
    // The same, where the system says nothing is in front: the bare desktop.
    sc.s.nothing_in_front = true;
    sc.s.focus_reads = 0;
    EXPECT_EQ(sc.json(),
              R"({"capabilities":{"focused_element":"unsupported","frontmost_app":"full",)"
              R"("frontmost_window":"full"},"is_desktop_state":true})");
  }
  {
    Scene sc;
    sc.s.root_available = false;
    EXPECT_EQ(
        sc.json(),
        R"({"capabilities":{"focused_element":"unsupported","frontmost_app":"unsupported",)"
        R"("frontmost_window":"unsupported"},"collection_error":"failed to create macOS accessibility root"})");
  }
}

TEST(DesktopContext, AnApplicationNamedWithoutItsProcess) {
  // A desktop that names the front window and its application (a Wayland
  // compositor's list of windows: its title and app id) but not its
  // process: the window is reported and the application is not, since an
  // application always comes with its process and none is made up; a
  // focused element gives the process when one is read.
  struct Case {
    std::string name;
    WorkspaceApp workspace;
    bool app_element;
    std::optional<int64_t> element_pid;
    std::string json;
  } cases[] = {
      {"named by app id, nothing focused",
       {std::nullopt, "org.example.Editor", 0},
       true,
       std::nullopt,
       R"({"capabilities":{"focused_element":"unsupported","frontmost_app":"unsupported","frontmost_window":"full"},)"
       R"("collection_error":"failed to read frontmost application",)"
       R"("frontmost_window":{"role":"window","title":"Draft"},"is_desktop_state":false})"},
      {"the focused element gives the process",
       {std::nullopt, "org.example.Editor", 0},
       true,
       44,
       R"({"capabilities":{"focused_element":"full","frontmost_app":"full","frontmost_window":"full"},)"
       R"("focused_element":{"role":"text"},)"
       R"("frontmost_app":{"bundle_id":"org.example.Editor","name":"editor","pid":44},)"
       R"("frontmost_window":{"role":"window","title":"Draft"},"is_desktop_state":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene sc;
    if (c.app_element) {
      Data app = sc.make({});
      app->elements[Attribute::focused_window] =
          sc.make({{Attribute::title, "Draft"}, {Attribute::role, "window"}});
      sc.s.root->elements[Attribute::focused_application] = app;
    }
    if (c.element_pid) {
      sc.s.root->elements[Attribute::focused_ui_element] =
          sc.make({{Attribute::role, "text"}}, c.element_pid);
    }
    sc.s.process_names[44] = "editor";
    sc.s.workspace_answers = {c.workspace};
    EXPECT_EQ(sc.json(), c.json);
  }
}

}  // namespace
}  // namespace tovra
