#include "daemon/linux/displays.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <set>

#include "core/monitors/monitor_identity.hpp"
#include "daemon/linux/drm_connector.hpp"
#include "daemon/linux/i2c_transport.hpp"
#include "daemon/linux/x_connection.hpp"

namespace veldrune {
namespace {

// Xlib reports protocol errors (an output that vanished between two requests) through a
// process-wide handler. On our connection they are absorbed, because results are checked
// instead; other connections keep the handler installed before. A lost connection is
// reopened at the next listing (see open_x_display).
std::mutex x_errors_lock;
std::multiset<Display*> quiet_displays;  // a closed address may be reused at once
XErrorHandler previous_handler = nullptr;

bool is_quiet(Display* display) {
  std::lock_guard lock(x_errors_lock);
  return quiet_displays.contains(display);
}

int on_x_error(Display* display, XErrorEvent* event) {
  if (is_quiet(display)) return 0;
  return previous_handler ? previous_handler(display, event) : 0;
}

void quiet_errors_on(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] { previous_handler = XSetErrorHandler(on_x_error); });
  std::lock_guard lock(x_errors_lock);
  quiet_displays.insert(display);
}

void forget_display(Display* display) {
  std::lock_guard lock(x_errors_lock);
  auto it = quiet_displays.find(display);
  if (it != quiet_displays.end()) quiet_displays.erase(it);
}

constexpr std::uint32_t kOutputlessIdBit = 0x80000000u;
constexpr long kMaxEdidLongs = 1024 / 4;

// What a listing takes from one XRandR monitor, to tell whether the monitors moved.
struct MonitorShape {
  Atom name = None;
  bool primary = false, automatic = false;
  int x = 0, y = 0, width = 0, height = 0, mwidth = 0, mheight = 0;
  std::vector<RROutput> outputs;
  friend bool operator==(const MonitorShape&, const MonitorShape&) = default;
};

struct MonitorsFree {
  void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

// One reply of XRRGetMonitors.
struct MonitorList {
  std::unique_ptr<XRRMonitorInfo, MonitorsFree> monitors;
  int count = 0;

  std::vector<MonitorShape> shapes() const {
    std::vector<MonitorShape> out;
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors.get()[i];
      out.push_back({m.name, m.primary != 0, m.automatic != 0, m.x, m.y, m.width, m.height,
                     m.mwidth, m.mheight,
                     std::vector<RROutput>(m.outputs, m.outputs + std::max(m.noutput, 0))});
    }
    return out;
  }
};

}  // namespace

// Every X request of a listing waits for the server's reply, which wakes the listing thread,
// so a listing is answered from the last one read until the server announces a change of its
// screens (outputs, CRTCs, modes, screen size, output properties such as the EDID). Monitors
// set by a user (xrandr --setmonitor, --delmonitor) change without an announcement: their
// list alone is asked again once per kMonitorRecheck.
class LinuxDisplays::Randr {
 public:
  static constexpr std::chrono::seconds kMonitorRecheck{10};

  Randr(std::string display_name, std::function<SteadyTime()> now)
      : display_name_(std::move(display_name)), now_(std::move(now)) {}
  ~Randr() { disconnect(); }

  std::vector<DisplayEntry> list() {
    if (!connect()) return {};
    if (announced_change()) entries_.reset();
    if (has_monitors_ && (!entries_ || now_() >= recheck_at_)) {
      MonitorList monitors = get_monitors();
      recheck_at_ = now_() + kMonitorRecheck;
      std::vector<MonitorShape> shapes = monitors.shapes();
      if (!monitors.monitors) {
        entries_.reset();  // no answer: asked again at the next listing
      } else if (!entries_ || shapes != shapes_) {
        entries_ = read_entries(monitors);
        shapes_ = std::move(shapes);
      }
    }
    if (x_connection_lost(display_)) {
      disconnect();
      return {};
    }
    return entries_.value_or(std::vector<DisplayEntry>{});
  }

  unsigned long requests_sent() const { return display_ ? NextRequest(display_) - 1 : 0; }

 private:
  bool connect() {
    if (display_ && x_connection_lost(display_)) disconnect();
    if (display_) return true;
    auto opened = open_x_display(display_name_);
    if (!opened) return false;
    connection_ = std::move(*opened);
    display_ = connection_.get();
    quiet_errors_on(display_);
    int error_base, major = 0, minor = 0;
    has_monitors_ = XRRQueryExtension(display_, &event_base_, &error_base) &&
                    XRRQueryVersion(display_, &major, &minor) &&
                    (major > 1 || (major == 1 && minor >= 5));
    if (has_monitors_) {
      // Selected before the first reading, so that no change slips in between.
      XRRSelectInput(display_, DefaultRootWindow(display_),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                         RROutputPropertyNotifyMask);
    }
    return true;
  }

  void disconnect() {
    entries_.reset();
    shapes_.clear();
    if (!display_) return;
    connection_.reset();
    forget_display(display_);
    display_ = nullptr;
  }

  // Takes the events the server has sent so far without waiting for any: true when one of
  // them announces a change of the screens.
  bool announced_change() {
    if (!has_monitors_) return false;
    bool changed = false;
    XEventsQueued(display_, QueuedAfterReading);
    while (XEventsQueued(display_, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      // Only RandR's count: every client is also sent keyboard mapping changes.
      if (event.type == event_base_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        changed = true;
      } else if (event.type == event_base_ + RRNotify) {
        changed = true;
      }
    }
    return changed;
  }

  MonitorList get_monitors() {
    MonitorList list;
    list.monitors.reset(XRRGetMonitors(display_, DefaultRootWindow(display_), True, &list.count));
    if (!list.monitors) list.count = 0;
    return list;
  }

  std::vector<DisplayEntry> read_entries(const MonitorList& monitors) {
    Window root = DefaultRootWindow(display_);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root);
    std::vector<DrmConnector> connectors;
    bool connectors_read = false;
    std::vector<DisplayEntry> entries;
    for (int i = 0; i < monitors.count && !x_connection_lost(display_); ++i) {
      const XRRMonitorInfo& m = monitors.monitors.get()[i];
      DisplayEntry e;
      e.x = m.x, e.y = m.y, e.width = m.width, e.height = m.height;
      e.width_mm = static_cast<std::uint32_t>(std::max(m.mwidth, 0));
      e.height_mm = static_cast<std::uint32_t>(std::max(m.mheight, 0));
      // A monitor shown at exactly the place of an earlier one mirrors it.
      bool mirror = std::any_of(entries.begin(), entries.end(), [&](const DisplayEntry& k) {
        return k.x == e.x && k.y == e.y && k.width == e.width && k.height == e.height;
      });
      if (mirror) continue;
      if (m.noutput > 0 && m.outputs[0] != 0 && m.outputs[0] < kOutputlessIdBit) {
        RROutput output = m.outputs[0];
        e.id = static_cast<std::uint32_t>(output);
        e.output_name = output_name(resources, output);
        e.edid = output_bytes(output, "EDID");
        if (!connectors_read) connectors = list_drm_connectors(), connectors_read = true;
        const DrmConnector* c =
            match_drm_connector(connectors, e.output_name, connector_id(output), e.edid);
        if (c) {
          if (e.edid.empty()) e.edid = c->edid;
          e.i2c_bus = c->i2c_bus;
          e.connector = c->name;
        }
        e.builtin = is_builtin_connector(e.output_name) || (c && is_builtin_connector(c->name));
      } else {
        e.id = kOutputlessIdBit | static_cast<std::uint32_t>(m.name & 0x7FFFFFFF);
      }
      bool taken = std::any_of(entries.begin(), entries.end(),
                               [&](const DisplayEntry& k) { return k.id == e.id; });
      if (!taken) entries.push_back(std::move(e));
    }
    if (resources) XRRFreeScreenResources(resources);
    return entries;
  }

  std::string output_name(XRRScreenResources* resources, RROutput output) {
    if (!resources) return {};
    XRROutputInfo* info = XRRGetOutputInfo(display_, resources, output);
    if (!info) return {};
    std::string name(info->name, static_cast<std::size_t>(std::max(info->nameLen, 0)));
    XRRFreeOutputInfo(info);
    return name;
  }

  // An output property of 8-bit items (the EDID); empty when absent.
  std::vector<std::uint8_t> output_bytes(RROutput output, const char* property) {
    Atom name = XInternAtom(display_, property, True);
    if (name == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XRRGetOutputProperty(display_, output, name, 0, kMaxEdidLongs, False, False,
                                  AnyPropertyType, &type, &format, &items, &after, &data);
    std::vector<std::uint8_t> out;
    if (rc == Success && data && format == 8) out.assign(data, data + items);
    if (data) XFree(data);
    return out;
  }

  // The kernel's connector id, which the modesetting and amdgpu drivers publish.
  std::optional<std::uint32_t> connector_id(RROutput output) {
    Atom name = XInternAtom(display_, "CONNECTOR_ID", True);
    if (name == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XRRGetOutputProperty(display_, output, name, 0, 1, False, False, AnyPropertyType,
                                  &type, &format, &items, &after, &data);
    std::optional<std::uint32_t> id;
    // Format-32 items arrive as longs.
    if (rc == Success && data && format == 32 && items == 1) {
      id = static_cast<std::uint32_t>(*reinterpret_cast<long*>(data));
    }
    if (data) XFree(data);
    return id;
  }

  std::string display_name_;
  std::function<SteadyTime()> now_;
  XDisplayPtr connection_;
  Display* display_ = nullptr;  // connection_'s
  bool has_monitors_ = false;
  int event_base_ = 0;
  std::optional<std::vector<DisplayEntry>> entries_;  // none: read in full at the next listing
  std::vector<MonitorShape> shapes_;                  // the monitors entries_ was read from
  SteadyTime recheck_at_{};
};

std::optional<std::uint32_t> parse_monitor_id(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

MonitorInfo monitor_info_of(const DisplayEntry& entry, bool builtin_name) {
  MonitorInfo info;
  info.id = std::to_string(entry.id);
  if (entry.edid.size() >= 128) info.name = edid_descriptor_text(entry.edid, kEdidMonitorName);
  if (info.name.empty()) {
    info.name =
        builtin_name && entry.builtin ? "Built-in display" : fmt::format("Display {}", entry.id);
  }
  if (auto identity = edid_identity(entry.edid)) info.identity = identity->text;
  info.model_key = model_key_of(info.name);
  info.x = entry.x, info.y = entry.y, info.width = entry.width, info.height = entry.height;
  if (entry.width_mm >= 20 && entry.height_mm >= 20) {
    info.width_mm = entry.width_mm, info.height_mm = entry.height_mm;
  }
  info.scale_percent = 100;  // X11 coordinates are pixels
  return info;
}

LinuxDisplays::LinuxDisplays(LinuxDisplaysOptions options) : options_(std::move(options)) {
  if (!options_.sleep) options_.sleep = ddc_real_sleep;
  if (!options_.open_ddc) {
    options_.open_ddc = [](const DisplayEntry& entry) -> std::unique_ptr<DdcTransport> {
      if (!entry.i2c_bus) return nullptr;
      auto bus = I2cTransport::open(*entry.i2c_bus);
      if (!bus) return nullptr;
      return std::make_unique<I2cTransport>(std::move(*bus));
    };
  }
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  if (!options_.list) randr_ = std::make_unique<Randr>(options_.x_display, options_.now);
}

LinuxDisplays::~LinuxDisplays() = default;

std::vector<DisplayEntry> LinuxDisplays::list_entries() {
  if (options_.list) return options_.list();
  std::lock_guard lock(x_lock_);
  return randr_->list();
}

unsigned long LinuxDisplays::x_requests_sent() {
  if (!randr_) return 0;
  std::lock_guard lock(x_lock_);
  return randr_->requests_sent();
}

std::vector<MonitorInfo> LinuxDisplays::monitors() {
  std::lock_guard lock(ddc_lock_);
  std::vector<MonitorInfo> out;
  for (const DisplayEntry& entry : list_entries()) {
    MonitorInfo info = monitor_info_of(entry, true);
    if (!entry.builtin) {
      // Output ids stay with the port, so the EDID tells a newly plugged monitor apart.
      std::string key = info.id + " " + info.identity;
      if (auto known = probes_.remembered(key)) {
        info.ddc = *known;
      } else if (auto bus = options_.open_ddc(entry)) {
        info.ddc = probes_.probe(key, *bus, options_.sleep);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<MonitorInfo> LinuxDisplays::screens() {
  std::vector<MonitorInfo> out;
  for (const DisplayEntry& entry : list_entries()) {
    if (entry.width < 1 || entry.height < 1) continue;
    out.push_back(monitor_info_of(entry, false));
  }
  return out;
}

std::optional<DisplayEntry> LinuxDisplays::find_entry(const std::string& monitor) {
  auto id = parse_monitor_id(monitor);
  if (!id) return std::nullopt;
  for (DisplayEntry& entry : list_entries()) {
    if (entry.id == *id) return std::move(entry);
  }
  return std::nullopt;
}

// Called with ddc_lock_ held. Only an online, external display with a bus has a route.
std::unique_ptr<DdcTransport> LinuxDisplays::open_route(const std::string& monitor) {
  auto entry = find_entry(monitor);
  if (!entry || entry->builtin) return nullptr;
  return options_.open_ddc(*entry);
}

std::vector<std::uint8_t> LinuxDisplays::monitor_inputs(const std::string& monitor) {
  std::lock_guard lock(ddc_lock_);
  auto bus = open_route(monitor);
  if (!bus) return {};
  auto capabilities = ddc_read_capabilities(*bus, options_.sleep);
  if (!capabilities) return {};
  return capability_values(*capabilities, kVcpInputSource);
}

std::uint8_t LinuxDisplays::cable_connected(const std::string& monitor) {
  auto entry = find_entry(monitor);
  if (!entry || entry->builtin) return 0;
  return cable_kind_of_connector(entry->connector.empty() ? entry->output_name : entry->connector);
}

std::optional<VcpValue> LinuxDisplays::get_vcp(const std::string& monitor, std::uint8_t code) {
  std::lock_guard lock(ddc_lock_);
  auto bus = open_route(monitor);
  if (!bus) return std::nullopt;
  return ddc_read_vcp(*bus, code, options_.sleep);
}

bool LinuxDisplays::set_vcp(const std::string& monitor, std::uint8_t code, std::uint16_t value) {
  std::lock_guard lock(ddc_lock_);
  auto bus = open_route(monitor);
  if (!bus) return false;
  return ddc_write_vcp(*bus, code, value, options_.sleep);
}

}  // namespace veldrune
