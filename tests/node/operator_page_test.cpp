// docs/operator.md against the code: every text that the robot's recover,
// the stop and the per-board commands can answer appears on the page, so
// that a new reason cannot be added without its advice. The texts are taken
// from the sources themselves: the string literals of the functions that
// build those answers, less their log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::string read_source(const std::string & relative)
{
  std::ifstream in(std::string(VELMARIN_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs of white space as one blank, so that a text wrapped on the page matches.
std::string squeezed(const std::string & text)
{
  std::string out;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') {out += ' ';}
    } else {
      out += c;
    }
  }
  return out;
}

// `text` less the blanks and punctuation that join it to the values around
// it in an answer, its white space squeezed.
std::string trimmed(const std::string & text)
{
  const std::string joins = " ;:(),";
  const std::size_t first = text.find_first_not_of(joins);
  if (first == std::string::npos) {return {};}
  const std::size_t last = text.find_last_not_of(joins);
  return squeezed(text.substr(first, last - first + 1));
}

// The code with its comments left out and each character literal made '_',
// so that neither a quote nor a bracket in them counts.
std::string without_comments(const std::string & code)
{
  std::string out;
  for (std::size_t i = 0; i < code.size();) {
    if (code[i] == '"') {
      const std::size_t start = i;
      for (++i; i < code.size() && code[i] != '"'; ++i) {
        i += code[i] == '\\' ? 1 : 0;
      }
      out += code.substr(start, ++i - start);
    } else if (code[i] == '\'') {
      i += code[i + 1] == '\\' ? 4 : 3;
      out += "'_'";
    } else if (code.compare(i, 2, "//") == 0) {
      i = code.find('\n', i);
    } else if (code.compare(i, 2, "/*") == 0) {
      const std::size_t end = code.find("*/", i);
      i = end == std::string::npos ? code.size() : end + 2;
    } else {
      out += code[i++];
    }
  }
  return out;
}

// Where a string literal that starts at `at` (its opening quote) ends: the
// position after its closing quote. Its text goes to `literal`.
std::size_t read_literal(const std::string & code, std::size_t at, std::string & literal)
{
  literal.clear();
  std::size_t i = at + 1;
  for (; i < code.size() && code[i] != '"'; ++i) {
    if (code[i] == '\\' && i + 1 < code.size()) {
      ++i;
    }
    literal += code[i];
  }
  return i + 1;
}

// From `open` (an opening bracket), the position after its closing one;
// string and character literals are stepped over.
std::size_t after_closing(const std::string & code, std::size_t open)
{
  const char opening = code[open];
  const char closing = opening == '(' ? ')' : '}';
  int depth = 0;
  std::string ignored;
  for (std::size_t i = open; i < code.size();) {
    const char c = code[i];
    if (c == '"') {
      i = read_literal(code, i, ignored);
      continue;
    }
    depth += c == opening ? 1 : c == closing ? -1 : 0;
    ++i;
    if (depth == 0) {return i;}
  }
  return std::string::npos;
}

// The body of the function whose definition starts with `signature`.
std::string body_of(const std::string & code, const std::string & signature)
{
  const std::size_t at = code.find(signature);
  if (at == std::string::npos) {return {};}
  const std::size_t open = code.find('{', at);
  const std::size_t end = after_closing(code, open);
  return end == std::string::npos ? std::string() : code.substr(open, end - open);
}

// The string literals of `code` that an answer can carry: not those of log
// calls (bridge_log, event_logger, RCLCPP_*) nor log field keys (.kv), and
// only those with a letter in them, and no printf format (a number's
// digits, not a text of the answer). Each is trimmed of the blanks and
// punctuation that join it to the values around it.
std::set<std::string> answer_texts(const std::string & code)
{
  static const std::vector<std::string> kSkipped{
    "bridge_log(", "event_logger.", "RCLCPP_", ".kv("};
  std::set<std::string> texts;
  for (std::size_t i = 0; i < code.size();) {
    bool skipped = false;
    for (const std::string & call : kSkipped) {
      if (code.compare(i, call.size(), call) == 0) {
        i = after_closing(code, code.find('(', i));
        skipped = true;
        break;
      }
    }
    if (skipped) {continue;}
    if (code[i] != '"') {
      ++i;
      continue;
    }
    std::string literal;
    i = read_literal(code, i, literal);
    const auto letter = std::find_if(literal.begin(), literal.end(),
        [](char c) {return std::isalpha(static_cast<unsigned char>(c));});
    if (letter == literal.end() || literal.find('%') != std::string::npos) {continue;}
    texts.insert(trimmed(literal));
  }
  return texts;
}

struct Place
{
  const char * file;
  const char * signature;  // "" for every `const char kName[] = "..."` of the file
  // How an answer shows each text of the place: "%" stands for the text.
  const char * shown_as = "%";
};

// Where the answers are built. A function renamed or moved fails the test
// below: update this list with it.
const Place kPlaces[] = {
  {"src/node/emergency_sources.cpp", "const char * EmergencySources::loss_name(", "board lost (%)"},
  {"src/node/emergency_sources.cpp", "std::string EmergencySources::recover("},
  {"src/node/can_bridge_node_emergency.cpp", "CanBridgeNode::EmergencyInput CanBridgeNode::read_emergency_input("},
  {"src/canopen/can_open_stack_sdo.cpp", "bool CanOpenStack::sdo_read_own_answer("},
  {"src/node/can_bridge_node_emergency.cpp", "std::string not_recorded_note("},
  {"src/node/can_bridge_node_emergency.cpp", "std::string record_note("},
  {"src/node/can_bridge_node_emergency.cpp", "std::string CanBridgeNode::software_estop_record_warning("},
  {"src/node/can_bridge_node_emergency.cpp", "void CanBridgeNode::on_emergency_control("},
  {"src/service/request_router.cpp", "bool RequestRouter::route_status_control("},
  {"src/service/request_router.cpp", "OperateResult RequestRouter::route_operate("},
  {"src/service/request_router.cpp", "std::string reserved_for_update("},
  {"src/service/operation_lanes.cpp", "std::string OperationLanes::full_refusal("},
  {"src/service/request_router.cpp", ""},
};

// The answer texts of every place, each shown as its place shows it.
template<std::size_t N>
std::set<std::string> texts_of(const Place (&places)[N])
{
  std::set<std::string> texts;
  for (const Place & place : places) {
    const std::string code = without_comments(read_source(place.file));
    EXPECT_FALSE(code.empty()) << place.file;
    if (*place.signature != '\0') {
      const std::string body = body_of(code, place.signature);
      EXPECT_FALSE(body.empty()) << place.signature << " not found in " << place.file;
      const std::string shown_as = place.shown_as;
      for (const std::string & text : answer_texts(body)) {
        texts.insert(shown_as.substr(0, shown_as.find('%')) + text +
          shown_as.substr(shown_as.find('%') + 1));
      }
      continue;
    }
    static const std::regex kConstant(R"re(const char k\w+\[\] = ("[^"]*");)re");
    for (std::sregex_iterator it(code.begin(), code.end(), kConstant), end; it != end; ++it) {
      const auto found = answer_texts((*it)[1].str());
      texts.insert(found.begin(), found.end());
    }
  }
  return texts;
}

TEST(OperatorPage, NamesEveryAnswerOfTheRecoverTheStopAndThePerBoardCommands)
{
  const std::string page = squeezed(read_source("docs/operator.md"));
  ASSERT_FALSE(page.empty());
  std::set<std::string> texts = texts_of(kPlaces);
  // The reasons of a board operation refused by the board's state.
  const std::string controller =
    without_comments(read_source("src/canopen/can_open_node_controller.cpp"));
  static const std::regex kStateRefusal(R"re("((Operation blocked during emergency|Node not in operable state|Unknown device|Unconfigured operation)[^"]*)")re");
  for (std::sregex_iterator it(controller.begin(), controller.end(), kStateRefusal), end;
    it != end; ++it)
  {
    texts.insert(trimmed((*it)[1].str()));
  }

  // The scan found the answers it is there for.
  for (const char * known : {"Recovery failed: hardware emergency still active or source offline",
      "input pressed", "board lost", "board lost (start_failed)",
      "board lost (process_data_timeout)", "SDO read failed", "SDO answers later than",
      "Robot emergency stop in force; recover the robot first",
      "Operation blocked during emergency", "Node is reserved for firmware OTA",
      "Unknown device", "Unconfigured operation",
      "board(s) recovery broadcast"})
  {
    EXPECT_EQ(texts.count(known), 1U) << known << " was not found in the code";
  }
  for (const std::string & text : texts) {
    EXPECT_NE(page.find(text), std::string::npos)
      << "docs/operator.md does not say \"" << text << "\": add it with what to do";
  }
}

// Where an update's answers are built: the complex operations' pool, the
// update itself, the package's resolver and the download.
const Place kUpdatePlaces[] = {
  {"src/service/business_logic_service.cpp", "ActionResult BusinessLogicService::stopping_refusal("},
  {"src/service/business_logic_service.cpp", "void BusinessLogicService::submit("},
  {"src/service/business_logic_service.cpp", "void BusinessLogicService::run_request("},
  {"src/service/firmware_update_op.cpp", "Image check_image("},
  {"src/service/firmware_update_op.cpp", "std::string cancelled("},
  {"src/service/firmware_update_op.cpp", "std::string take("},
  {"src/service/firmware_update_op.cpp", "ActionResult FirmwareUpdateOp::execute("},
  {"src/config/firmware_package_resolver.cpp", "std::string md5_of("},
  {"src/config/firmware_package_resolver.cpp", "std::string read_failure("},
  {"src/config/firmware_package_resolver.cpp", "std::string parse_expected_md5("},
  {"src/config/firmware_package_resolver.cpp", "const SmallFileTexts kManifestTexts{"},
  {"src/config/firmware_package_resolver.cpp", "const SmallFileTexts kDigestFileTexts{"},
  {"src/config/firmware_package_resolver.cpp", "const PackageFileTexts kImageTexts{"},
  {"src/config/firmware_package_resolver.cpp", "std::string lookup_failure("},
  {"src/config/firmware_package_resolver.cpp", "std::string read_small_file("},
  {"src/config/firmware_package_resolver.cpp", "FirmwarePackageResult resolve_firmware_package("},
  {"src/service/lely_cia3023_ota_client.cpp", "std::string validate("},
  {"src/service/lely_cia3023_ota_client.cpp", "Cia3023OtaResult download("},
  {"src/service/lely_cia3023_ota_client.cpp", "Cia3023OtaResult LelyCia3023OtaClient::run("},
  {"src/service/ota_boot_outcome.cpp", "std::string boot_message("},
  {"src/service/ota_boot_outcome.cpp", "void OtaBootOutcome::watch("},
  {"src/service/ota_boot_outcome.cpp", "Cia3023OtaResult OtaBootOutcome::result("},
};

TEST(OperatorPage, FirmwarePageNamesEveryAnswerOfAnUpdate)
{
  const std::string page = squeezed(read_source("docs/firmware-update.md"));
  ASSERT_FALSE(page.empty());
  std::set<std::string> texts = texts_of(kUpdatePlaces);
  texts.erase("0123456789abcdef");  // md5_of's digit table
  for (const char * known : {"Board not registered", "Unknown operation",
      "OTA firmware image is not a regular file", "Board is not online",
      "Firmware OTA completed", "CiA 302-3 OTA timed out after"})
  {
    EXPECT_EQ(texts.count(known), 1U) << known << " was not found in the code";
  }
  for (const std::string & text : texts) {
    EXPECT_NE(page.find(text), std::string::npos)
      << "docs/firmware-update.md does not say \"" << text << "\": add it with what it means";
  }
}

}  // namespace
