/*
 * Checks the validation of a config document against the schema and the conversion of settings to
 * YAML and back. The validation tests mostly start from a complete document made from the
 * defaults, change it and compare the exact error text. Validation also writes missing defaults
 * into the document it is given, so the table cases build a fresh one for each run. The conversion
 * tests send encoded settings through text, as a file would, and compare the emitted text and the
 * decoded fields.
 */
#include "common/config_schema.h"
#include "common/config_yaml.h"

#include "config_test_env.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <vector>

namespace {

// Documents are compared as text because == on two YAML nodes asks whether they are the same node,
// not whether their contents agree.
std::string emit(const YAML::Node& node) {
  YAML::Emitter out;
  out << node;
  return out.c_str();
}

// Keeps the order in which the map yields its keys, so the tests can check the order of a file's
// settings as well as their presence.
std::vector<std::string> keys_of(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first.as<std::string>());
  return keys;
}

// A complete document: the defaults plus one HTTP backend.
YAML::Node full_document() {
  // The defaults hold no HTTP backend; without this one the cases would have no element in which
  // to break a key.
  ConfigStruct settings;
  settings.server.http_backends.emplace_back();
  // Passing through text gives plain parsed nodes, like those read from a config file.
  return YAML::Load(emit(YAML::convert<ConfigStruct>::encode(settings)));
}

// Returns the collected messages, or an empty string if there are none. The const reference does
// not protect the document: a YAML node is a handle to shared data, so defaults filled in during
// validation are visible to the caller. The empty start path is why reported keys begin with a
// dot, as in ".loglevel".
std::string check(const YAML::Node& document) {
  std::string errors;
  validate_schema(document, config_schema(), "", errors);
  return errors;
}

}  // namespace

TEST(ConfigSchema, TopLevelKeysInFileOrder) {
  YAML::Node schema = config_schema();
  EXPECT_EQ(keys_of(schema),
            (std::vector<std::string>{"language", "loglevel", "imgui", "share_path", "client", "server"}));
  EXPECT_EQ(keys_of(schema["server"]),
            (std::vector<std::string>{"imgui", "engine", "skyvane_public", "current_local_backend", "local_backends",
                                      "http_backends"}));
  // A sequence in the schema holds the description of its elements at index 0.
  EXPECT_EQ(keys_of(schema["server"]["local_backends"][0]),
            (std::vector<std::string>{"authentication", "name", "data_directory", "enable", "check_data_hash"}));
}

TEST(ConfigSchema, ReportsEachProblemWithItsKeyPath) {
  TestShare env;
  struct Case {
    const char* what;
    // Edits the complete document in place before it is checked.
    std::function<void(YAML::Node&)> change;
    // The whole error text: one line per problem, with its ending newline, or empty if the
    // document must pass.
    std::string expected;
  };
  // Unknown keys pass and an empty sequence is fine, but a null where a map belongs is a problem.
  // Problems inside a sequence element are reported without its index: a bad enable in element 0
  // reads ".server.local_backends.enable".
  const Case cases[] = {
      {"complete document", [](YAML::Node&) {}, ""},
      {"extra keys", [](YAML::Node& d) { d["unknown"]["deep"] = 1; d["imgui"]["extra"] = "x"; }, ""},
      {"empty local_backends", [](YAML::Node& d) { d["server"]["local_backends"] = YAML::Node(YAML::NodeType::Sequence); },
       ""},
      {"imgui scalar", [](YAML::Node& d) { d["imgui"] = 5; }, "* .imgui must be a map\n"},
      {"imgui null", [](YAML::Node& d) { d["imgui"] = YAML::Node(YAML::NodeType::Null); }, "* .imgui must be a map\n"},
      {"local_backends map", [](YAML::Node& d) { d["server"]["local_backends"] = YAML::Load("{a: 1}"); },
       "* .server.local_backends must be a sequence\n"},
      {"local_backends element scalar", [](YAML::Node& d) { d["server"]["local_backends"] = YAML::Load("[5]"); },
       "* .server.local_backends element must be a map\n"},
      {"loglevel abc", [](YAML::Node& d) { d["loglevel"] = "abc"; }, "* .loglevel is not type int\n"},
      {"font map", [](YAML::Node& d) { d["imgui"]["font"] = YAML::Load("{a: 1}"); }, "* .imgui.font is not type string\n"},
      {"font_size text", [](YAML::Node& d) { d["imgui"]["font_size"] = "big"; },
       "* .imgui.font_size is not type float\n"},
      {"enable text", [](YAML::Node& d) { d["server"]["local_backends"][0]["enable"] = "maybe"; },
       "* .server.local_backends.enable is not type bool\n"},
      {"timeout text", [](YAML::Node& d) { d["server"]["http_backends"][0]["timeout_ms"] = "soon"; },
       "* .server.http_backends.timeout_ms is not type long\n"},
      {"missing name", [](YAML::Node& d) { d["server"]["local_backends"][0].remove("name"); },
       "* .server.local_backends.name is missing\n"},
      {"missing method", [](YAML::Node& d) { d["server"]["local_backends"][0]["authentication"].remove("method"); },
       "* .server.local_backends.authentication.method is missing\n"},
      {"two problems in order",
       [](YAML::Node& d) {
         d["language"] = "en";
         d["client"]["portal"].remove("audible_range");
       },
       "* .language is not type int\n* .client.portal.audible_range is missing\n"},
  };
  for (const Case& c : cases) {
    YAML::Node document = full_document();
    c.change(document);
    EXPECT_EQ(check(document), c.expected) << c.what;
  }
}

TEST(ConfigSchema, EmptyDocumentMissesEveryTopLevelKey) {
  // Empty text loads as a null node and is treated as a map without keys. A missing map such as
  // .server gives one line, not one for each key below it, and the lines follow the schema's
  // order.
  EXPECT_EQ(check(YAML::Load("")),
            "* .language is missing\n* .loglevel is missing\n* .imgui is missing\n* .share_path is missing\n"
            "* .client is missing\n* .server is missing\n");
}

TEST(ConfigSchema, DocumentThatIsNotAMapIsAProblemNotAnException) {
  // Looking up a key in a scalar node throws in yaml-cpp, so the kind of the root must be tested
  // before its keys. The message names no path because the root has none.
  for (const char* text : {"just text", "[1, 2]"}) {
    std::string errors;
    EXPECT_NO_THROW(validate_schema(YAML::Load(text), config_schema(), "", errors)) << text;
    EXPECT_EQ(errors, "* The config file must hold a map of settings\n") << text;
  }
}

TEST(ConfigSchema, FillsDefaultsIntoTheDocument) {
  TestShare env;
  YAML::Node document = full_document();
  document["server"]["local_backends"][0].remove("enable");
  document["server"]["local_backends"][0].remove("check_data_hash");
  document["server"]["http_backends"][0].remove("timeout_ms");
  // These three keys may be absent: validation reports nothing and fills them in.
  EXPECT_EQ(check(document), "");
  EXPECT_EQ(document["server"]["local_backends"][0]["enable"].as<std::string>(), "true");
  EXPECT_EQ(document["server"]["local_backends"][0]["check_data_hash"].as<std::string>(), "true");
  EXPECT_EQ(document["server"]["http_backends"][0]["timeout_ms"].as<std::string>(), "30000");

  // A null entry is an empty map: its defaults land in it, its other keys are missing.
  YAML::Node with_null = full_document();
  // "[~]" is a sequence with one null element. Unlike a null .imgui, which is an error, a null
  // element is accepted as a map.
  with_null["server"]["local_backends"] = YAML::Load("[~]");
  EXPECT_EQ(check(with_null),
            "* .server.local_backends.authentication is missing\n* .server.local_backends.name is missing\n"
            "* .server.local_backends.data_directory is missing\n");
  EXPECT_EQ(with_null["server"]["local_backends"][0]["enable"].as<std::string>(), "true");
}

TEST(ConfigSchema, UnsupportedSchemaType) {
  std::string errors;
  YAML::Node document = YAML::Load("{a: 1, b: 2}");
  // The type "none" accepts the value without a message, while an unknown type word is reported as
  // a fault of the schema and not of the document.
  validate_schema(document, YAML::Load("{a: weird, b: none}"), "", errors);
  EXPECT_EQ(errors, "* schema .a has unsupported type\n");
}

TEST(ConfigYaml, EncodeDecodeRoundTrip) {
  TestShare env;
  ConfigStruct defaults;
  YAML::Node encoded = YAML::convert<ConfigStruct>::encode(defaults);
  EXPECT_EQ(keys_of(encoded),
            (std::vector<std::string>{"language", "loglevel", "imgui", "share_path", "client", "server"}));
  EXPECT_TRUE(encoded["server"]["http_backends"].IsSequence());
  EXPECT_EQ(encoded["server"]["http_backends"].size(), 0u);
  // The instance's uuid must not be written to the file.
  EXPECT_EQ(emit(encoded).find("uuid"), std::string::npos);
  // What the encoder writes must pass the validator, or a saved default config would be rejected
  // when loaded.
  EXPECT_EQ(check(YAML::Load(emit(encoded))), "");
  // The encoder puts data_directory before name, the reverse of the schema's order.
  EXPECT_EQ(keys_of(encoded["server"]["local_backends"][0]),
            (std::vector<std::string>{"authentication", "data_directory", "name", "enable", "check_data_hash"}));

  ConfigStruct decoded = decode_config_struct(YAML::Load(emit(encoded)));
  EXPECT_EQ(emit(YAML::convert<ConfigStruct>::encode(decoded)), emit(encoded));
  // Encoding the source again shows that neither the first encoding nor the decoding changed it.
  EXPECT_EQ(emit(YAML::convert<ConfigStruct>::encode(defaults)), emit(encoded));
  // Decoding makes a new identity instead of copying one; 36 characters are 32 hex digits and four
  // dashes.
  EXPECT_NE(decoded.instance_uuid, defaults.instance_uuid);
  EXPECT_EQ(decoded.instance_uuid.size(), 36u);
  ASSERT_TRUE(decoded.strings);
  EXPECT_NE(decoded.strings, defaults.strings);
  EXPECT_EQ(decoded.imgui.font_size, 13.0f);
  EXPECT_EQ(decoded.server.skyvane_public.local, "prevent");
  ASSERT_EQ(decoded.server.local_backends.size(), 1u);
  EXPECT_EQ(decoded.server.local_backends[0].name, "default");
}

TEST(ConfigYaml, HttpBackendEntry) {
  // The timeout is far above 2147483647, so passing it through a 32-bit integer anywhere on the
  // way would change it.
  HttpBackendConfig backend(true, "srv", 8443, "/ca.pem", false, 1234567890123);
  backend.ssl.key = "/key.pem";
  YAML::Node node = YAML::convert<HttpBackendConfig>::encode(backend);
  EXPECT_EQ(keys_of(node), (std::vector<std::string>{"enable", "port", "host", "ssl", "check_data_hash", "timeout_ms"}));
  EXPECT_EQ(keys_of(node["ssl"]), (std::vector<std::string>{"enable", "cacert", "cert", "key"}));
  EXPECT_EQ(node["timeout_ms"].as<std::string>(), "1234567890123");

  HttpBackendConfig read = YAML::Load(emit(node)).as<HttpBackendConfig>();
  // The address is not among the written keys; decoding rebuilds it from host and port.
  EXPECT_EQ(read.address, "srv:8443");
  EXPECT_EQ(read.timeout_ms, 1234567890123);
  EXPECT_FALSE(read.check_data_hash);
  EXPECT_EQ(read.ssl.key, "/key.pem");

  // Loading the text again gives an independent document; a plain node copy would share its data,
  // and the removals would reach node too.
  YAML::Node short_entry = YAML::Load(emit(node));
  short_entry.remove("timeout_ms");
  short_entry.remove("check_data_hash");
  read = short_entry.as<HttpBackendConfig>();
  // An absent key decodes to the default, 30000 and true, although the backend first encoded had
  // other values.
  EXPECT_EQ(read.timeout_ms, 30000);
  EXPECT_TRUE(read.check_data_hash);
}
