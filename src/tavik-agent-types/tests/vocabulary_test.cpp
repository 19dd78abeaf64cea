#include "tavik_agent_types/question.hpp"
#include "tavik_agent_types/provider_kind.hpp"
#include <gtest/gtest.h>
