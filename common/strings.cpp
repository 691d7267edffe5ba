#include "common/strings.h"

#include "common/config_struct.h"

namespace {

using SecondaryMap = std::map<int64_t, TagLabelInfo>;

const char* const kOtherName = "Other";
const char* const kOtherHelp = "If you know what this is, but it's not an option above, choose this";
const char* const kUnknownName = "I don't know";
const char* const kUnknownHelp = "If you're not sure what this is, choose this option.";

// Never replaces an existing key.
template <typename Map, typename... Args>
void insert_absent(Map& map, int64_t id, Args&&... args) {
  // lower_bound gives the position of the id or of the next larger one, which serves as the
  // insertion hint. With the id already present, try_emplace leaves the entry as it is and builds
  // nothing.
  map.try_emplace(map.lower_bound(id), id, std::forward<Args>(args)...);
}

}  // namespace

Strings::Strings() {
  SecondaryMap scratch;

  insert_absent(scratch, 0, "---", "Not applicable");
  insert_absent(tag_labels, 0, kUnknownName, kUnknownHelp, scratch);
  scratch.clear();

  struct Primary {
    int64_t id;
    const char* name;
    const char* help;
    // Position decides the id, so inserting an entry in the middle renumbers the ones after it;
    // append new labels at the end to keep existing ids.
    std::initializer_list<std::pair<const char*, const char*>> specific;  // ids 1, 2, ...
  };
  const Primary primaries[] = {
      {1, "Interference", "Man-made interference, such as cell phone, satellite, or microwave oven signals",
       {{"Earth-based communication", "e.g. cell phone, TV, radio, etc"},
        {"Earth-based radar", "e.g. weather radar, air traffic control radar, etc"},
        {"Man-made satellite/spacecraft communication", "e.g. satellite phone, satellite TV, etc"},
        {"Man-made unintentional interference", "e.g. microwave oven, spark plugs, etc"}}},
      {2, "Receiver Artifact", "e.g. signal/effects caused by the receiver, not a transmitter",
       {{"Local Oscillator Spur", "A spike in the middle of a channel, usually caused by the local oscillator"}}},
      {3, "Astrophysical", "e.g. pulsar, fast radio burst, etc",
       {{"Pulsar",
         "A pulsar is a rotating neutron star that emits a beam of electromagnetic radiation (radio waves) from "
         "its magnetic poles. The beam of radiation can only be observed when the beam of emission is pointing "
         "toward Earth (much the way a lighthouse can only be seen when the light is pointed in the direction of "
         "an observer), and is responsible for the pulsed appearance of emission. The observed period of the "
         "pulses depends on the observer's vantage point (which impacts the rotational period)."},
        {"Fast Radio Burst",
         "A fast radio burst (FRB) is a transient radio pulse of length ranging from a fraction of a millisecond "
         "to a few milliseconds, caused by some high-energy astrophysical process not yet understood. While "
         "extremely energetic at their source, the strength of the signal reaching Earth has been described as "
         "1,000 times less than from a mobile phone on the Moon."}}},
      {4, "SETI Candidate", "e.g. Wow! Signal, or other extra-terrestrial technosignature candidate",
       {{"Beacon-like",
         "A beacon is an intentionally transmitted signal that is meant to be very easy to detect. The Arecibo "
         "message could be thought of as a beacon."},
        {"Communications-like", "A signal for communication purposes that we happened to intercept."},
        {"Radar-like", "A signal to sense an environment, such as radar or lidar."},
        {"Non-intentional",
         "A signal that was not intentionally transmitted, but is the byproduct of some other process."}}},
  };
  for (const Primary& primary : primaries) {
    insert_absent(scratch, 0, kUnknownName, kUnknownHelp);
    int64_t id = 1;
    for (const auto& [name, help] : primary.specific) insert_absent(scratch, id++, name, help);
    insert_absent(scratch, -1, kOtherName, kOtherHelp);
    insert_absent(tag_labels, primary.id, primary.name, primary.help, scratch);
    // Needed because insert_absent keeps existing keys: without it, id 1 under "Receiver Artifact"
    // would still be "Earth-based communication".
    scratch.clear();
  }

  insert_absent(scratch, 0, "---", "Not applicable");
  // The map is ordered by id, so -1 comes first when iterating, although it is inserted last.
  insert_absent(tag_labels, -1, kOtherName, kOtherHelp, scratch);
}

std::shared_ptr<Strings> make_strings() { return std::make_shared<Strings>(); }

void make_strings(ConfigStruct& settings) { settings.strings = make_strings(); }
