#include "core/net.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace veldrune {
namespace {

IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(Addresses, LocalNetworkRanges) {
  struct Case {
    const char* address;
    bool lan;
  };
  const Case cases[] = {
      {"127.0.0.1", true},    {"127.255.1.2", true},
      {"10.0.0.5", true},     {"::ffff:10.0.0.5", true},
      {"172.16.0.1", true},   {"172.31.255.255", true},
      {"172.32.0.1", false},  {"172.15.0.1", false},
      {"192.168.1.20", true}, {"192.169.0.1", false},
      {"169.254.3.4", true},  {"169.253.0.1", false},
      {"0.0.0.0", false},     {"8.8.8.8", false},
      {"::", false},          {"::1", true},
      {"fe80::1", true},      {"febf::1", true},
      {"fec0::1", false},     {"fd12::1", true},
      {"fc00::1", true},      {"fe00::1", false},
      {"2001:db8::1", false}, {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_lan_address(ip(c.address)), c.lan) << c.address;
}

TEST(Addresses, TextFormsRoundTrip) {
  EXPECT_EQ(ip("::ffff:10.0.0.5").canonical(), ip("10.0.0.5"));
  EXPECT_EQ(ip("::ffff:10.0.0.5").canonical().to_string(), "10.0.0.5");
  EXPECT_EQ(ip("FE80:0::1").to_string(), "fe80::1");
  EXPECT_FALSE(IpAddress::parse("10.0.0"));
  EXPECT_FALSE(IpAddress::parse("[::1]"));

  for (const char* text : {"10.0.0.5:54324", "[fe80::1]:1", "127.0.0.1:0"}) {
    auto address = SocketAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->to_string(), text);
  }
  for (const char* text : {"10.0.0.5", "10.0.0.5:65536", "fe80::1:5", "[10.0.0.5]:5", "x:1",
                           "10.0.0.5:+1", "10.0.0.5:"}) {
    EXPECT_FALSE(SocketAddress::parse(text)) << text;
  }
}

TEST(Addresses, SockaddrRoundTrip) {
  for (const char* text : {"10.0.0.5:54324", "[fd12::1]:80"}) {
    auto address = *SocketAddress::parse(text);
    sockaddr_storage storage{};
    to_sockaddr(address, storage);
    EXPECT_EQ(from_sockaddr(storage), address);
  }
}

TEST(Ports, Candidates) {
  EXPECT_EQ(candidate_ports(54323), (std::vector<std::uint16_t>{54323, 54327, 54328}));
  EXPECT_EQ(candidate_ports(54327), (std::vector<std::uint16_t>{54327, 54328}));
  EXPECT_EQ(candidate_ports(54328), (std::vector<std::uint16_t>{54328, 54327}));
  EXPECT_EQ(candidate_ports(0), (std::vector<std::uint16_t>{0}));
}

TEST(Sockets, ConnectListenAndRefusal) {
  auto listener = listen_tcp({IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(listener) << listener.error();
  auto& [listen_fd, port] = *listener;
  ASSERT_NE(port, 0);

  auto client = connect_tcp({IpAddress::loopback_v4(), port}, std::chrono::milliseconds(1000));
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_TRUE(set_no_delay(client->get()));
  EXPECT_TRUE(set_socket_timeouts(client->get(), std::chrono::milliseconds(1500)));
  EXPECT_TRUE(set_socket_timeouts(client->get(), std::chrono::milliseconds(0)));
  EXPECT_EQ(peer_address_of(client->get()), (SocketAddress{IpAddress::loopback_v4(), port}));

  // Nobody listens on the port once the listener is gone.
  listen_fd.reset();
  auto refused = connect_tcp({IpAddress::loopback_v4(), port}, std::chrono::milliseconds(1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, ConnectFailure::other);
  EXPECT_FALSE(refused.error().text.empty());

  // A port in use cannot be bound twice.
  auto first = listen_tcp({IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(first);
  EXPECT_FALSE(listen_tcp({IpAddress::loopback_v4(), first->second}));
}

TEST(Texts, HttpUrlAndInputNames) {
  EXPECT_EQ(http_url("10.0.0.5", 80), "http://10.0.0.5");
  EXPECT_EQ(http_url("10.0.0.5", 8080), "http://10.0.0.5:8080");
  const std::pair<std::uint32_t, const char*> names[] = {
      {1, "VGA 1"},   {2, "VGA 2"},   {3, "DVI 1"},  {4, "DVI 2"},   {15, "DP 1"},   {16, "DP 2"},
      {17, "HDMI 1"}, {18, "HDMI 2"}, {27, "USB-C"}, {5, "Input 5"}, {0, "Input 0"},
  };
  for (auto [code, name] : names) EXPECT_EQ(input_source_name(code), name);
}

ScreenInfo sized(std::int32_t width, std::int32_t height, std::uint32_t width_mm,
                 std::uint32_t height_mm, std::uint32_t scale = 0) {
  ScreenInfo screen;
  screen.id = "1";
  screen.width = width;
  screen.height = height;
  screen.width_mm = width_mm;
  screen.height_mm = height_mm;
  screen.scale_percent = scale;
  return screen;
}

TEST(Screens, MillimetresPerPixel) {
  ScreenInfo landscape = sized(1920, 1080, 600, 340);
  auto [x, y] = mm_per_pixel(landscape);
  EXPECT_DOUBLE_EQ(x, 0.3125);
  EXPECT_NEAR(y, 0.3148, 0.0001);

  ScreenInfo rotated = landscape;
  rotated.width_mm = 340;
  rotated.height_mm = 600;
  EXPECT_EQ(mm_per_pixel(rotated), mm_per_pixel(landscape));

  ScreenInfo unknown = sized(100, 100, 0, 0, 200);
  EXPECT_EQ(mm_per_pixel(unknown).first, 0.13229166666666667);
  unknown.scale_percent = 0;
  EXPECT_EQ(mm_per_pixel(unknown).second, 0.26458333333333334);

  ScreenInfo tiny = sized(0, 1, 10, 20);
  EXPECT_EQ(mm_per_pixel(tiny), (std::pair<double, double>{10.0, 20.0}));
  EXPECT_DOUBLE_EQ(screen_mm_size(landscape).first, 600.0);
}

TEST(Screens, RectanglesKeysAndFirstSized) {
  PxRect r{0, 0, 100, 50};
  EXPECT_TRUE(rect_contains_px(r, 0, 0));
  EXPECT_TRUE(rect_contains_px(r, 99, 49));
  EXPECT_FALSE(rect_contains_px(r, 100, 0));
  EXPECT_FALSE(rect_contains_px(r, 0, 50));
  PxRect edge{INT32_MAX - 1, 0, 10, 10};
  EXPECT_TRUE(rect_contains_px(edge, INT32_MAX, 5));
  std::vector<PxRect> rects = {r, {200, 0, 10, 10}};
  EXPECT_TRUE(any_rect_contains_px(rects, 205, 5));
  EXPECT_FALSE(any_rect_contains_px(rects, 150, 5));

  ScreenInfo screen;
  screen.id = "2";
  EXPECT_EQ(screen_key("Mac-Mini", screen), "mac-mini/2");
  screen.key = "Own";
  EXPECT_EQ(screen_key("Mac-Mini", screen), "Own");

  std::vector<ScreenInfo> screens = {sized(0, 10, 0, 0), sized(10, 10, 0, 0)};
  screens[1].id = "b";
  EXPECT_EQ(first_sized_screen(screens)->id, "b");
  EXPECT_FALSE(first_sized_screen(std::span(screens).first(1)));
}

TEST(Screens, JsonAndRounding) {
  EXPECT_EQ(round_saturating(12.5), 13);
  EXPECT_EQ(round_saturating(-12.5), -13);
  EXPECT_EQ(round_saturating(std::nan("")), 0);
  EXPECT_EQ(round_saturating(1e300), INT64_MAX);
  EXPECT_EQ(round_saturating(-1e300), INT64_MIN);

  ScreenInfo screen = sized(100, 100, 25, 50);
  screen.name = "Main";
  screen.shared_key = "S";
  screen.x = -5;
  J value = screen_json("Node", screen, {-12.5, 0.4, 12.5, 99.5});
  EXPECT_EQ(json_to_text(value),
            "{\"id\":\"1\",\"key\":\"node/1\",\"name\":\"Main\",\"x\":-5,\"y\":0,\"width\":100,"
            "\"height\":100,\"scale_percent\":100,\"width_mm\":25,\"height_mm\":50,"
            "\"size_known\":true,\"shared_key\":\"S\",\"group_mm\":{\"x\":-13,\"y\":0,\"w\":13,"
            "\"h\":100}}");

  // Unknown physical size at 200 %: 100 px of 0.1323 mm is 13.2 mm.
  J scaled = screen_json("n", sized(100, 1, 0, 0, 200), {});
  EXPECT_EQ(scaled.find("width_mm")->as_int(), 13);
  EXPECT_EQ(scaled.find("scale_percent")->as_int(), 200);
  EXPECT_FALSE(scaled.find("size_known")->as_bool());
}

}  // namespace
}  // namespace veldrune
