/*
 * Pins the exact text and the ordering of the policy enums. Each expected name sits at the same
 * index as its value in the library's list, and is checked from value to text and back. The second
 * test covers the comparisons that let std::max pick between values.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/decision.hpp"
#include "orbrand_policy/mandate.hpp"

namespace {

using namespace orbrand_policy;

TEST(Names, WireNamesRoundTripAndMatchExactly) {
  const std::string_view classes[] = {"read", "draft", "internal", "send", "finance", "destructive"};
  // The bound comes from the enum's list, so the array above needs one entry per value, in the
  // same order.
  for (std::size_t i = 0; i < all_action_classes.size(); ++i) {
    EXPECT_EQ(wire_name(all_action_classes[i]), classes[i]);
    EXPECT_EQ(action_class_from_wire(classes[i]), all_action_classes[i]);
  }
  const std::string_view decisions[] = {"allow", "allow_logged", "propose"};
  const std::string_view displays[] = {"Allow", "AllowLogged", "Propose"};
  for (std::size_t i = 0; i < all_decisions.size(); ++i) {
    EXPECT_EQ(wire_name(all_decisions[i]), decisions[i]);
    EXPECT_EQ(display_name(all_decisions[i]), displays[i]);
    EXPECT_EQ(decision_from_wire(decisions[i]), all_decisions[i]);
    // The display form is for people only; readers take the wire name alone.
    EXPECT_EQ(decision_from_wire(displays[i]), std::nullopt);
  }
  const std::string_view mandates[] = {"look", "draft", "own"};
  for (std::size_t i = 0; i < all_mandates.size(); ++i) {
    EXPECT_EQ(wire_name(all_mandates[i]), mandates[i]);
    EXPECT_EQ(mandate_from_wire(mandates[i]), all_mandates[i]);
  }
  // Every string goes to all three readers, so none may be a valid name in any of them: "send"
  // could not stand here, while "Send" and "send " can, since case and spaces count.
  for (std::string_view bad : {"", "Send", "SEND", " send", "send ", "allow-logged", "Own", "0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(action_class_from_wire(bad), std::nullopt);
    EXPECT_EQ(decision_from_wire(bad), std::nullopt);
    EXPECT_EQ(mandate_from_wire(bad), std::nullopt);
  }
}

TEST(Names, OrderingFollowsConsequenceAndStrictness) {
  EXPECT_TRUE(std::is_sorted(all_action_classes.begin(), all_action_classes.end()));
  EXPECT_EQ(std::max(ActionClass::Send, ActionClass::Draft), ActionClass::Send);
  // Propose stands in the middle, so it wins by value and not by its position in the list.
  EXPECT_EQ(std::max({Decision::AllowLogged, Decision::Propose, Decision::Allow}), Decision::Propose);
  EXPECT_LT(Mandate::Look, Mandate::Own);
  EXPECT_EQ(highest_class(Mandate::Look), ActionClass::Read);
  EXPECT_EQ(highest_class(Mandate::Draft), ActionClass::Draft);
  // Destructive is last in the class list, so by the order checked above no class lies beyond Own.
  EXPECT_EQ(highest_class(Mandate::Own), ActionClass::Destructive);
}

}  // namespace
