/*
 * Checks how command-line options become the consumer's key and value parameters, and how those
 * are printed. Most tests build a configurator through fromArgs and compare its whole params map,
 * so an option that also changed another key would fail.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ConsumerConfigurator.h"

namespace {

using Params = std::map<std::string, std::string>;

// Builds a configurator from a command line given without the program name.
ConsumerConfigurator fromArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "packet-consumer");
  // Filled only after the insert above, which may move the strings. The pointers die with args, so
  // only the constructor may use them.
  std::vector<char *> argv;
  for (auto &arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  return ConsumerConfigurator(static_cast<int>(args.size()), argv.data());
}

const Params kDefaults = {{"groupID", "AvroTestGroup"},
                          {"kafkaIp", "127.0.0.1"},
                          {"kafkaPort", "9092"},
                          {"topic", "S22_TOPIC_PROCESSED"}};

TEST(BaseConfigurator, RendersPairsInByteOrderOfKeys) {
  BaseConfigurator empty;
  EXPECT_EQ(empty.toString(), "");

  BaseConfigurator base;
  base.params = {{"b", "2"}, {"B", "1"}, {"a", ""}};
  // 'B' (0x42) sorts before 'a' (0x61), and an empty value still leaves its line.
  EXPECT_EQ(base.toString(), "B : 1\na : \nb : 2\n");
}

TEST(ConsumerConfigurator, DefaultsWithAndWithoutCommandLine) {
  EXPECT_EQ(ConsumerConfigurator().params, kDefaults);
  EXPECT_EQ(fromArgs({}).params, kDefaults);
  EXPECT_EQ(ConsumerConfigurator().toString(), "groupID : AvroTestGroup\n"
                                               "kafkaIp : 127.0.0.1\n"
                                               "kafkaPort : 9092\n"
                                               "topic : S22_TOPIC_PROCESSED\n");
}

TEST(ConsumerConfigurator, EachOptionSetsItsKeyVerbatim) {
  struct Case {
    std::vector<std::string> args;
    std::string key;
    std::string value;
  };
  // Values are not validated: a port of letters and an empty address are kept as given.
  const Case cases[] = {
      {{"--ip", "10.0.0.5"}, "kafkaIp", "10.0.0.5"},
      {{"--port", "abc"}, "kafkaPort", "abc"},
      {{"--topic", "C11_topic"}, "topic", "C11_topic"},
      {{"--groupID", "group with spaces"}, "groupID", "group with spaces"},
      {{"--ip", ""}, "kafkaIp", ""},
  };
  for (const auto &c : cases) {
    Params expected = kDefaults;
    expected[c.key] = c.value;
    EXPECT_EQ(fromArgs(c.args).params, expected) << c.args[0];
  }
}

TEST(ConsumerConfigurator, OptionOrderDoesNotMatter) {
  // Each value differs from its default, so an option ignored in either order shows.
  const Params expected = {{"groupID", "g"},
                           {"kafkaIp", "10.0.0.5"},
                           {"kafkaPort", "9090"},
                           {"topic", "t"}};
  EXPECT_EQ(fromArgs({"--ip", "10.0.0.5", "--port", "9090", "--topic", "t",
                      "--groupID", "g"})
                .params,
            expected);
  EXPECT_EQ(fromArgs({"--groupID", "g", "--topic", "t", "--port", "9090",
                      "--ip", "10.0.0.5"})
                .params,
            expected);
}

} // namespace
