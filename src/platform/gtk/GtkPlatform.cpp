#include "platform/gtk/GtkPlatform.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Nolva.h"
#include "WorkArea.h"
#include "platform/Desktop.h"
#include "platform/gtk/GtkWebBrowser.h"
#include "platform/gtk/PageProducer.h"
#include "platform/gtk/ProcessWork.h"
#include "platform/gtk/Rendering.h"

namespace nolva::platform {

namespace {

// The engine check, started before the display is opened and handed to the
// window's web view.
std::unique_ptr<gtk::EngineProbe>& EarlyEngineProbe() {
  static std::unique_ptr<gtk::EngineProbe> probe;
  return probe;
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

void Prepare() {
  // Before anything starts a thread or reads the environment.
  gtk::ChooseRendering();
  // A signal that ends the program is taken at the event loop, where no file
  // is half written (the page's temporary file), and then ends the program
  // as it would have; the engine's helpers and the check's end with it. One the
  // starter set to be ignored (nohup, a background job) stays ignored.
  for (const int number : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    g_unix_signal_add(
        number,
        [](gpointer data) -> gboolean {
          const int n = GPOINTER_TO_INT(data);
          // The engine's helpers end as the program's connections to them
          // close; a stopped one would not, and is ended first.
          gtk::EndStoppedEngineHelpers(getpid());
          std::signal(n, SIG_DFL);
          std::raise(n);
          return G_SOURCE_REMOVE;
        },
        GINT_TO_POINTER(number));
  }
  EarlyEngineProbe() = gtk::StartEngineProbe();
}

bool OpenDisplay(const char* applicationName) {
  // A window cannot place itself on a Wayland desktop; XWayland lets it.
  gdk_set_allowed_backends("x11,*");
  g_set_prgname("nolva");  // WM_CLASS "nolva", "Nolva"
  g_set_application_name(applicationName);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Nolva: nu s-a putut deschide niciun ecran grafic (verificați DISPLAY).\n", stderr);
    return false;
  }
  // Sizes are device pixels, whatever scale the desktop asks for.
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_window_scale(display, 1);
  return true;
}

}  // namespace nolva::platform

namespace nolva::platform::gtk {

std::string ExecutableFolder() {
  g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) {
    g_autofree char* cwd = g_get_current_dir();
    return cwd;
  }
  g_autofree char* dir = g_path_get_dirname(exe);
  return dir;
}

namespace {

// A property of 32-bit items of `type` on `window`, at most `max` of them;
// nothing where the window or the property is missing.
std::optional<std::vector<long>> ReadLongs(GdkDisplay* display, ::Window window, const char* name,
                                           Atom type, long max) {
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  const int status =
      XGetWindowProperty(xdisplay, window, gdk_x11_get_xatom_by_name_for_display(display, name), 0,
                         max, False, type, &actualType, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::optional<std::vector<long>> values;
  if (status == Success && actualType == type && format == 32) {
    // Format 32 comes back as longs.
    const auto* v = reinterpret_cast<const long*>(data);
    values.emplace(v, v + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

// What the panels (dock windows) on the current desktop reserve, where the
// window manager publishes a single work area for the whole screen: GTK then
// takes that for every monitor, so a panel on one monitor would shrink all
// of them. Nothing where the window manager publishes one work area per
// monitor (_GTK_WORKAREAS_Dn), which GTK uses then, or lists no windows.
std::optional<std::vector<Strut>> PanelStruts(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const ::Window root = DefaultRootWindow(xdisplay);
  const auto current = ReadLongs(display, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, 1);
  const unsigned long desktop = current && !current->empty() ? (*current)[0] : 0;
  const std::string perMonitor = "_GTK_WORKAREAS_D" + std::to_string(desktop);
  if (ReadLongs(display, root, perMonitor.c_str(), XA_CARDINAL, 4)) return std::nullopt;
  const auto clients = ReadLongs(display, root, "_NET_CLIENT_LIST", XA_WINDOW, 4096);
  if (!clients) return std::nullopt;

  const int width = DisplayWidth(xdisplay, DefaultScreen(xdisplay));
  const int height = DisplayHeight(xdisplay, DefaultScreen(xdisplay));
  const long dock =
      static_cast<long>(gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_WINDOW_TYPE_DOCK"));
  constexpr unsigned long kAllDesktops = 0xFFFFFFFF;
  // Sizes as the window manager would take them: never negative, never
  // beyond the screen.
  auto size = [](long value, int limit) {
    return static_cast<int>(std::clamp(value, 0L, 1L * limit));
  };
  std::vector<Strut> struts;
  for (const long client : *clients) {
    const auto window = static_cast<::Window>(client);
    const auto types = ReadLongs(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM, 16);
    if (!types || std::find(types->begin(), types->end(), dock) == types->end()) continue;
    const auto on = ReadLongs(display, window, "_NET_WM_DESKTOP", XA_CARDINAL, 1);
    if (on && !on->empty()) {
      const auto d = static_cast<unsigned long>((*on)[0]) & kAllDesktops;
      if (d != desktop && d != kAllDesktops) continue;
    }
    if (const auto p = ReadLongs(display, window, "_NET_WM_STRUT_PARTIAL", XA_CARDINAL, 12);
        p && p->size() == 12) {
      const auto& v = *p;
      struts.push_back({size(v[0], width), size(v[1], width), size(v[2], height),
                        size(v[3], height), size(v[4], height), size(v[5], height),
                        size(v[6], height), size(v[7], height), size(v[8], width),
                        size(v[9], width), size(v[10], width), size(v[11], width)});
    } else if (const auto w = ReadLongs(display, window, "_NET_WM_STRUT", XA_CARDINAL, 4);
               w && w->size() == 4) {
      const auto& v = *w;
      struts.push_back(WholeEdgeStrut(size(v[0], width), size(v[1], width), size(v[2], height),
                                      size(v[3], height), width, height));
    }
  }
  return struts;
}

class GtkWindowPort final : public Window {
 public:
  explicit GtkWindowPort(GtkWindow* window) : window_(GTK_WINDOW(g_object_ref(window))) {}
  ~GtkWindowPort() override { g_object_unref(window_); }

  std::vector<Monitor> Monitors() override {
    std::vector<Monitor> monitors;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    const auto struts = PanelStruts(display);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area;
      Rect workArea;
      if (struts) {
        gdk_monitor_get_geometry(monitor, &area);
        Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
        workArea = WorkAreaFromStruts({area.x, area.y, area.width, area.height},
                                      DisplayWidth(xdisplay, DefaultScreen(xdisplay)),
                                      DisplayHeight(xdisplay, DefaultScreen(xdisplay)), *struts);
      } else {
        gdk_monitor_get_workarea(monitor, &area);
        workArea = {area.x, area.y, area.width, area.height};
      }
      monitors.push_back({workArea, gdk_monitor_is_primary(monitor) != FALSE});
    }
    return monitors;
  }

  int ClientWidth() override {
    int width = 0;
    gtk_window_get_default_size(window_, &width, nullptr);
    return width;
  }

  FrameExtents Frame() override {
    if (auto extents = ReadFrameExtents()) return *extents;
    RequestFrameExtents();
    return ReadFrameExtents().value_or(FrameExtents{});
  }

  void SetOuterGeometry(Rect outer) override {
    const FrameExtents frame = Frame();
    gtk_window_resize(window_, std::max(1, outer.width - frame.left - frame.right),
                      std::max(1, outer.height - frame.top - frame.bottom));
    // With the default north-west gravity this places the frame's corner.
    gtk_window_move(window_, outer.x, outer.y);
  }

  void SetCaption(const std::string& caption) override {
    gtk_window_set_title(window_, caption.c_str());
  }

  void Hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }

  // Ends the loop; the window goes with the form. Destroying it here, inside
  // one of its own handlers, would leave events queued for a dead window.
  void Close() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    gtk_main_quit();
  }

  // _NET_FRAME_EXTENTS as the window manager published it, if it did.
  std::optional<FrameExtents> ReadFrameExtents() {
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdkWindow == nullptr || !GDK_IS_X11_WINDOW(gdkWindow)) return std::nullopt;
    const auto v = ReadLongs(gdk_window_get_display(gdkWindow), GDK_WINDOW_XID(gdkWindow),
                             "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    if (!v || v->size() != 4) return std::nullopt;
    return FrameExtents{static_cast<int>((*v)[0]), static_cast<int>((*v)[1]),
                        static_cast<int>((*v)[2]), static_cast<int>((*v)[3])};
  }

 private:
  // Asks the window manager, before the window is mapped, what frame it will
  // draw, and waits briefly for the answer.
  void RequestFrameExtents() {
    if (requested_) return;
    requested_ = true;
    gtk_widget_realize(GTK_WIDGET(window_));
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdkWindow == nullptr || !GDK_IS_X11_WINDOW(gdkWindow)) return;
    GdkScreen* screen = gdk_window_get_screen(gdkWindow);
    if (!gdk_x11_screen_supports_net_wm_hint(
            screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS"))) {
      return;
    }
    GdkDisplay* display = gdk_window_get_display(gdkWindow);
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gdkWindow);
    event.xclient.message_type =
        gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
    event.xclient.format = 32;
    XSendEvent(xdisplay, DefaultRootWindow(xdisplay), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(xdisplay);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < deadline) {
      XSync(xdisplay, False);
      if (ReadFrameExtents()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  GtkWindow* window_;
  bool requested_ = false;
};

class GtkPanelPort final : public Panel {
 public:
  GtkPanelPort(GtkLabel* label, GtkBox* box)
      : label_(GTK_LABEL(g_object_ref(label))),
        box_(GTK_BOX(g_object_ref(box))),
        color_(gtk_css_provider_new()) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(label_)),
                                   GTK_STYLE_PROVIDER(color_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  ~GtkPanelPort() override {
    g_object_unref(color_);
    g_object_unref(box_);
    g_object_unref(label_);
  }

  void SetCaption(const std::string& caption) override {
    gtk_label_set_text(label_, caption.c_str());
  }

  void SetAlign(PanelAlign align) override {
    gtk_box_reorder_child(box_, GTK_WIDGET(label_), align == PanelAlign::Top ? 0 : -1);
  }

  void SetFontColor(std::uint32_t rgb) override {
    g_autofree char* css = g_strdup_printf("label { color: #%06X; }", rgb & 0xFFFFFFu);
    gtk_css_provider_load_from_data(color_, css, -1, nullptr);
  }

 private:
  GtkLabel* label_;
  GtkBox* box_;
  GtkCssProvider* color_;
};

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
};

class MainLoopTimer final : public Timer {
 public:
  ~MainLoopTimer() override { Stop(); }

  void Start(std::chrono::milliseconds delay, std::function<void()> due) override {
    Stop();
    due_ = std::move(due);
    source_ = g_timeout_add(static_cast<guint>(delay.count()), &MainLoopTimer::Fire, this);
  }

  void Stop() override {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    due_ = nullptr;
  }

  bool Pending() const override { return source_ != 0; }

 private:
  static gboolean Fire(gpointer self) {
    auto* timer = static_cast<MainLoopTimer*>(self);
    timer->source_ = 0;
    auto due = std::move(timer->due_);
    timer->due_ = nullptr;
    if (due) due();
    return G_SOURCE_REMOVE;
  }

  guint source_ = 0;
  std::function<void()> due_;
};

class MainLoopPump final : public EventPump {
 public:
  void ProcessPendingMessages() override {
    // Bounded, so that sources that are always ready cannot hold it here.
    for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) {
      g_main_context_iteration(nullptr, FALSE);
    }
  }

  void WaitForMessages(std::chrono::steady_clock::time_point deadline) override {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() > 0) {
      // Wakes the loop at the deadline if nothing else does before.
      GSource* alarm = g_timeout_source_new(static_cast<guint>(left.count()));
      g_source_set_callback(
          alarm, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(alarm, nullptr);
      g_main_context_iteration(nullptr, TRUE);
      g_source_destroy(alarm);
      g_source_unref(alarm);
    }
    ProcessPendingMessages();
  }
};

template <typename T>
T* Lookup(GtkBuilder* builder, const char* id) {
  GObject* object = gtk_builder_get_object(builder, id);
  if (object == nullptr) throw std::logic_error(std::string("window description lacks ") + id);
  return reinterpret_cast<T*>(object);
}

}  // namespace

}  // namespace nolva::platform::gtk

namespace nolva::platform {

using namespace gtk;

struct MainForm::Impl {
  GtkWindow* window = nullptr;
  std::unique_ptr<GtkWindowPort> windowPort;
  std::unique_ptr<GtkPanelPort> panel;
  std::unique_ptr<GtkWebBrowser> browser;
  SteadyClock clock;
  MainLoopPump pump;
  MainLoopTimer widgetTimer;
  MainLoopTimer retryTimer;
  std::unique_ptr<TNolvaFrm> form;
  bool frameKnown = false;
  guint shownIdle = 0;

  static void FormShow(GtkWidget*, gpointer self) { static_cast<Impl*>(self)->form->FormShow(); }

  static void HolvexEditFormActivate(GObject* window, GParamSpec*, gpointer self) {
    if (gtk_window_is_active(GTK_WINDOW(window))) {
      static_cast<Impl*>(self)->form->HolvexEditFormActivate();
    }
  }

  // Once mapped, after what is already queued (the first paint, docking to
  // the frame): a window manager may map the window without activating it.
  static gboolean OnMapped(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&Impl::OnMapped), self);
    impl->shownIdle = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* shown = static_cast<Impl*>(data);
          shown->shownIdle = 0;
          shown->form->FormShown();
          return G_SOURCE_REMOVE;
        },
        impl);
    return FALSE;
  }

  static gboolean FormCloseQuery(GtkWidget*, GdkEvent*, gpointer self) {
    return !static_cast<Impl*>(self)->form->FormCloseQuery();
  }

  static gboolean OnMapOrProperty(GtkWidget*, GdkEvent* event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->frameKnown) return FALSE;
    if (event->type == GDK_PROPERTY_NOTIFY &&
        event->property.atom != gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) {
      return FALSE;
    }
    if (impl->windowPort->ReadFrameExtents()) {
      impl->frameKnown = true;
      impl->form->FormFrameKnown();
    }
    return FALSE;
  }
};

MainForm::MainForm() : impl_(std::make_unique<Impl>()) {
  page::RegisterResources();
  g_type_ensure(NOLVA_TYPE_PAGE_PRODUCER);

  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  gtk_css_provider_load_from_resource(css, "/org/nolva/Nolva.css");
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  g_autoptr(GtkBuilder) builder = gtk_builder_new();
  gtk_builder_add_callback_symbols(builder, "FormShow", G_CALLBACK(&Impl::FormShow),
                                   "HolvexEditFormActivate",
                                   G_CALLBACK(&Impl::HolvexEditFormActivate), "FormCloseQuery",
                                   G_CALLBACK(&Impl::FormCloseQuery), nullptr);
  g_autoptr(GError) error = nullptr;
  if (gtk_builder_add_from_resource(builder, "/org/nolva/Nolva.ui", &error) == 0) {
    throw std::logic_error(std::string("window description: ") + error->message);
  }

  Impl& impl = *impl_;
  impl.window = Lookup<GtkWindow>(builder, "NolvaFrm");
  auto* label = Lookup<GtkLabel>(builder, "PInit");
  impl.windowPort = std::make_unique<GtkWindowPort>(impl.window);
  impl.panel =
      std::make_unique<GtkPanelPort>(label, GTK_BOX(gtk_widget_get_parent(GTK_WIDGET(label))));
  auto engine = std::move(EarlyEngineProbe());
  if (!engine) engine = StartEngineProbe();
  impl.browser = std::make_unique<GtkWebBrowser>(Lookup<GtkContainer>(builder, "WebBrowser"),
                                                 WebViewEnvironment{}, std::move(engine));
  impl.form = std::make_unique<TNolvaFrm>(
      NolvaComponents{*impl.windowPort, *impl.panel, *impl.browser, impl.clock, impl.pump,
                      impl.widgetTimer, impl.retryTimer},
      page::LinesOf(Lookup<NolvaPageProducer>(builder, "QZEScripts")),
      page::LinesOf(Lookup<NolvaPageProducer>(builder, "QZCScripts")),
      PageFilePath(ExecutableFolder(), G_DIR_SEPARATOR));

  gtk_builder_connect_signals(builder, &impl);
  g_signal_connect(impl.window, "map-event", G_CALLBACK(&Impl::OnMapOrProperty), &impl);
  g_signal_connect(impl.window, "map-event", G_CALLBACK(&Impl::OnMapped), &impl);
  g_signal_connect(impl.window, "property-notify-event", G_CALLBACK(&Impl::OnMapOrProperty), &impl);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
}

MainForm::~MainForm() {
  // The window may still exist when the loop ended otherwise; nothing of it
  // may call back into a form that is going away.
  g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
  if (impl_->shownIdle != 0) g_source_remove(impl_->shownIdle);
  g_signal_handlers_disconnect_by_func(impl_->window, reinterpret_cast<gpointer>(gtk_main_quit),
                                       nullptr);
  impl_->form.reset();
  impl_->widgetTimer.Stop();
  impl_->retryTimer.Stop();
  impl_->browser.reset();
  gtk_widget_destroy(GTK_WIDGET(impl_->window));
  // The engine's helpers end as the program's connections to them close; a
  // stopped one would not, and is ended, so that nothing outlives the program.
  gtk::EndStoppedEngineHelpers(getpid());
}

TNolvaFrm& MainForm::Form() {
  return *impl_->form;
}

void MainForm::Run() {
  gtk_widget_show(GTK_WIDGET(impl_->window));
  // The window's map request goes out first; creating the web view takes
  // the main thread a while, and the window manager maps meanwhile.
  gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(impl_->window)));
  impl_->form->FormCreate();
  gtk_main();
}

}  // namespace nolva::platform
