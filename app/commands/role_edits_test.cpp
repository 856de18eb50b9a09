#include "app/commands/role_edits.h"

#include <gtest/gtest.h>

#include <functional>

namespace nolvane::app::commands {
namespace {

using core::records::AgentFiles;
using core::records::RoleRecord;
using core::records::RoleSettings;

const std::string kEditsOwner(32, 'a');
const std::string kEditsAdmin(32, 'b');
const std::string kEditsMember(32, 'c');
const std::string kEditsOther(32, 'd');

crypto::Ed25519KeyPair edits_key() { return crypto::ed25519_from_seed(Bytes(32, 7)); }

// The record an edit receives: the head's holders and rules, with n, prev,
// by and at already those of the next record.
RoleRecord edits_next_record() {
  RoleSettings settings;
  settings.no_agents = {kEditsMember};
  settings.agent_ceiling = 30;
  return RoleRecord{"room-1",
                    4,
                    std::string(64, 'e'),
                    RoleRecord::Ordinary{kEditsOwner, {kEditsAdmin}, settings},
                    kEditsOwner,
                    1'700'000'000'000};
}

RoleRecord::Ordinary edits_holders(std::string owner, std::vector<std::string> admins,
                                   std::function<void(RoleSettings&)> rules = {}) {
  RoleRecord::Ordinary out = std::get<RoleRecord::Ordinary>(edits_next_record().form);
  out.owner = std::move(owner);
  out.admins = std::move(admins);
  if (rules) rules(out.settings);
  return out;
}

// The record's signed text lists admins and noAgents sorted and once, so
// two records compare by what they would sign.
std::string edits_text_of(const RoleRecord::Ordinary& form) {
  RoleRecord record = edits_next_record();
  record.form = form;
  return record.to_text();
}

TEST(RoleEdits, EachEditRunTwiceOnFreshCopiesOfOneRecordGivesTheSameRecord) {
  struct Row {
    const char* name;
    core::net::RoleEdit edit;
    RoleRecord::Ordinary want;
    std::string sign_error;  // empty: the edited record signs
  };
  const Row rows[] = {
      {"make a member an admin", admin_edit(kEditsMember, true),
       edits_holders(kEditsOwner, {kEditsAdmin, kEditsMember}), ""},
      // An admin made an admin again: a new record with the same holders.
      {"make an admin an admin", admin_edit(kEditsAdmin, true), edits_holders(kEditsOwner, {kEditsAdmin}),
       ""},
      // The owner among the admins: the edit does it, signing refuses it.
      {"make the owner an admin", admin_edit(kEditsOwner, true),
       edits_holders(kEditsOwner, {kEditsAdmin, kEditsOwner}),
       "the role record lists the owner among the admins"},
      {"unmake an admin", admin_edit(kEditsAdmin, false), edits_holders(kEditsOwner, {}), ""},
      {"unmake a member", admin_edit(kEditsMember, false), edits_holders(kEditsOwner, {kEditsAdmin}), ""},
      {"pass to an admin", owner_edit(kEditsAdmin), edits_holders(kEditsAdmin, {kEditsOwner}), ""},
      {"pass to a member", owner_edit(kEditsMember), edits_holders(kEditsMember, {kEditsAdmin, kEditsOwner}),
       ""},
      // The owner would name itself as its own admin.
      {"pass to the owner", owner_edit(kEditsOwner), edits_holders(kEditsOwner, {kEditsAdmin, kEditsOwner}),
       "the role record lists the owner among the admins"},
      {"refuse a person's agents", agents_allowed_edit(kEditsOther, false),
       edits_holders(kEditsOwner, {kEditsAdmin},
                     [](RoleSettings& s) { s.no_agents = {kEditsMember, kEditsOther}; }),
       ""},
      {"refuse agents already refused", agents_allowed_edit(kEditsMember, false),
       edits_holders(kEditsOwner, {kEditsAdmin}), ""},
      {"allow a refused person's agents", agents_allowed_edit(kEditsMember, true),
       edits_holders(kEditsOwner, {kEditsAdmin}, [](RoleSettings& s) { s.no_agents.clear(); }), ""},
      {"allow agents never refused", agents_allowed_edit(kEditsOther, true),
       edits_holders(kEditsOwner, {kEditsAdmin}), ""},
      {"suspicious hiding off", suspicious_edit(true),
       edits_holders(kEditsOwner, {kEditsAdmin}, [](RoleSettings& s) { s.suspicious_off = true; }), ""},
      {"suspicious hiding on", suspicious_edit(false), edits_holders(kEditsOwner, {kEditsAdmin}), ""},
      {"agent files never", agent_files_edit(AgentFiles::Never),
       edits_holders(kEditsOwner, {kEditsAdmin}, [](RoleSettings& s) { s.agent_files = AgentFiles::Never; }),
       ""},
      {"agent files own", agent_files_edit(AgentFiles::Own),
       edits_holders(kEditsOwner, {kEditsAdmin}, [](RoleSettings& s) { s.agent_files = AgentFiles::Own; }),
       ""},
      {"agent ceiling 600", agent_ceiling_edit(600),
       edits_holders(kEditsOwner, {kEditsAdmin}, [](RoleSettings& s) { s.agent_ceiling = 600; }), ""},
      {"no agent ceiling", agent_ceiling_edit(std::nullopt),
       edits_holders(kEditsOwner, {kEditsAdmin}, [](RoleSettings& s) { s.agent_ceiling.reset(); }), ""},
      // Out of range: the edit sets it, the record rules refuse it.
      {"agent ceiling 601", agent_ceiling_edit(601),
       edits_holders(kEditsOwner, {kEditsAdmin}, [](RoleSettings& s) { s.agent_ceiling = 601; }),
       "agentCeiling is not a whole number from 1 to 600"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      RoleRecord next = edits_next_record();
      row.edit(std::get<RoleRecord::Ordinary>(next.form));
      const auto& got = std::get<RoleRecord::Ordinary>(next.form);
      EXPECT_EQ(edits_text_of(got), edits_text_of(row.want));
      // Nothing but the holders and the rules moves.
      EXPECT_EQ(next.n, 4u);
      EXPECT_EQ(next.by, kEditsOwner);
      auto signed_record = RoleRecord::sign(edits_key(), next);
      if (row.sign_error.empty()) {
        EXPECT_TRUE(signed_record) << signed_record.error();
      } else {
        ASSERT_FALSE(signed_record);
        EXPECT_NE(signed_record.error().find(row.sign_error), std::string::npos) << signed_record.error();
      }
    }
  }
}

// pass_owner_in_record run twice on the same record would list the new
// owner as its own admin: the retry relies on a fresh copy each run.
TEST(RoleEdits, PassingOwnershipTwiceOnOneRecordIsNotWhatARetryDoes) {
  RoleRecord next = edits_next_record();
  auto& form = std::get<RoleRecord::Ordinary>(next.form);
  pass_owner_in_record(form, kEditsMember);
  EXPECT_EQ(edits_text_of(form), edits_text_of(edits_holders(kEditsMember, {kEditsAdmin, kEditsOwner})));
  pass_owner_in_record(form, kEditsMember);
  EXPECT_EQ(form.owner, kEditsMember);
  EXPECT_NE(std::find(form.admins.begin(), form.admins.end(), kEditsMember), form.admins.end());
}

// Lists that came in with repeats lose every occurrence on removal.
TEST(RoleEdits, RemovalTakesEveryOccurrence) {
  RoleRecord::Ordinary form =
      edits_holders(kEditsOwner, {kEditsAdmin, kEditsMember, kEditsAdmin},
                    [](RoleSettings& s) { s.no_agents = {kEditsOther, kEditsOther}; });
  set_admin_in_record(form, kEditsAdmin, false);
  set_agents_allowed_in_record(form, kEditsOther, true);
  EXPECT_EQ(form.admins, (std::vector<std::string>{kEditsMember}));
  EXPECT_TRUE(form.settings.no_agents.empty());
}

}  // namespace
}  // namespace nolvane::app::commands
