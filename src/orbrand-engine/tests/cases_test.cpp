
namespace {

constexpr const char* pdftotext = "/usr/bin/pdftotext";
constexpr const char* unzip = "/usr/bin/unzip";
constexpr const char* zipinfo = "/usr/bin/zipinfo";

// A record writer that writes a stand-in JSON file and remembers what it was given.
struct Records {
  std::vector<std::vector<std::string>> given;  // the ids of each call's proposals
  cases::RecordWriter writer() {
    return [this](const orbrand_ipc::Case&, const std::vector<orbrand_ipc::Action>& decided, const fs::path& folder)
               -> base::Result<fs::path> {
      std::vector<std::string> ids;
      for (const auto& a : decided) ids.push_back(a.id);
      given.push_back(ids);
      const auto path = folder / "record.json";
      std::ofstream(path) << "{}";
      return path;
    };
  }
};

std::string pdf_text(const fs::path& pdf) {
  const auto out = testing_support::run({pdftotext, "-enc", "UTF-8", pdf.string(), "-"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

// Proposals of the bot attached to the case: one pending, one approved and carried out.
void attach_proposals(Cases& t, const std::string& id) {
  const auto ada = MUST(t.store->lock()->bot(t.ada));
  const auto run = MUST(t.store->lock()->start_run(ada, "manual"));
  t.shared->set_run(t.ada, run);
  ASSERT_EQ(t.call(t.ada, "cases_read", {{"id", id}}).empty(), false);
  (void)t.call(t.ada, "mail_send", {{"subject", "Venter"}});
  t.tick();
  (void)t.call(t.ada, "mail_send", {{"subject", "Avslått"}});
  t.shared->end_run(t.ada);
}

TEST(CasePackages, FolderDocumentsPdfZipAndEntry) {
  REQUIRE_PROGRAM(pdftotext);
  REQUIRE_PROGRAM(unzip);
  REQUIRE_PROGRAM(zipinfo);
  Cases t;
  const auto id = t.open(t.ada, "Storgata 12: varmekabler", {"Per"});
  fs::create_directories(t.folders / "Per");
  std::ofstream(t.folders / "Ada" / "tilbud.pdf") << "ada's offer";
  std::ofstream(t.folders / "Per" / "tilbud.pdf") << "per's offer";
  std::ofstream(t.folders / "Ada" / "moved.txt") << "soon gone";
  std::ofstream(t.home.path() / "secret.txt") << "secret";
  for (const auto* name : {"Ada/tilbud.pdf", "Per/tilbud.pdf", "Ada/moved.txt", "Ada/link.txt"}) {
    if (std::string_view(name) == "Ada/link.txt") std::ofstream(t.folders / name) << "harmless";
    ASSERT_EQ(t.text_of(t.ada, "cases_attach", {{"id", id}, {"path", (t.folders / name).string()}}),
              "Attached to «Storgata 12: varmekabler».");
  }
  // Since attached: one file moved away, one replaced by a link to a file outside.
  fs::remove(t.folders / "Ada" / "moved.txt");
  fs::remove(t.folders / "Ada" / "link.txt");
  fs::create_symlink(t.home.path() / "secret.txt", t.folders / "Ada" / "link.txt");
  (void)t.text_of(t.per, "cases_write", {{"id", id}, {"text", "48 500 kr"}, {"key", "Tilbud"}});
  attach_proposals(t, id);
  const auto pending = MUST(cases::detail(*t.shared, id)).actions;
  ASSERT_EQ(pending.size(), 2u);
  auto decided = MUST(t.gateway->core()->decide(pending[1].id, false, std::nullopt, std::nullopt,
                                                orbrand_ipc::DecidedVia::App, std::nullopt));
  (void)t.event_kinds();

  Records records;
  const auto folder = MUST(cases::export_case(*t.shared, id, records.writer(), "1.2.3"));
  EXPECT_EQ(folder, t.folders / "Cases" / "Storgata 12 - varmekabler");
  ASSERT_EQ(records.given.size(), 1u);
  EXPECT_EQ(records.given[0], std::vector<std::string>{decided.id});

  const auto documents = folder / "Documents";
  EXPECT_EQ(testing_support::read_file(documents / "tilbud.pdf"), "ada's offer");
  EXPECT_EQ(testing_support::read_file(documents / "2 tilbud.pdf"), "per's offer");
  EXPECT_FALSE(fs::exists(documents / "moved.txt"));
  EXPECT_FALSE(fs::exists(documents / "link.txt"));

  const auto text = pdf_text(folder / "Case.pdf");
  for (const std::string want : {
           "Storgata 12: varmekabler",
           "Open. Opened ",
           " by Ada; last changed ",
           "Bots in the case: Ada, Per",
           "Tilbud: 48 500 kr",
           "tilbud.pdf (in the Documents folder)",
           "moved.txt (no longer where it was saved: not copied)",
           "link.txt (no longer where it was saved: not copied)",
           "Mail: Venter",
           "waiting, decided –",
           "rejected, decided ",
           "Timeline",
           "Attached moved.txt",
           "The signed audit record of what was decided in the case is beside this file: record.json.",
           "Orbrand case package, made ",
           "(Orbrand 1.2.3)",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  fs::path archive = folder;
  archive += ".zip";
  const auto tested = testing_support::run({unzip, "-t", archive.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
  const auto listed = testing_support::run({zipinfo, "-1", archive.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::istringstream names(listed.out);
  std::set<std::string> tops;
  for (std::string line; std::getline(names, line);) tops.insert(line.substr(0, line.find('/')));
  EXPECT_EQ(tops, std::set<std::string>{"Storgata 12 - varmekabler"});
  EXPECT_NE(listed.out.find("Storgata 12 - varmekabler/Documents/2 tilbud.pdf"), std::string::npos) << listed.out;

  EXPECT_EQ(t.entries(id).back().text, "The case package was exported: " + folder.string());
  EXPECT_EQ(t.entries(id).back().bot, std::nullopt);
  EXPECT_EQ(t.event_kinds(), std::vector<std::string>{"case"});

  // A second export lies beside the first.
  const auto again = MUST(cases::export_case(*t.shared, id, records.writer(), "1.2.3"));
  EXPECT_EQ(again, t.folders / "Cases" / "Storgata 12 - varmekabler 2");
  EXPECT_TRUE(fs::exists(folder / "Case.pdf"));
  EXPECT_TRUE(fs::exists(again / "Case.pdf"));
}

TEST(CasePackages, NorwegianEmptyCaseWithoutRecordAndAZipThatCannotBeWritten) {
  REQUIRE_PROGRAM(pdftotext);
  testing_support::LogCapture log("orbrand_engine::cases", 16);
  Cases t;
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  const auto id = MUST(cases::open_new(*t.shared, "Tom sak")).case_.id;
  // A directory already stands where the zip would go.
  fs::create_directories(t.folders / "Saker" / "Tom sak.zip");
  Records records;
  const auto folder = MUST(cases::export_case(*t.shared, id, records.writer(), "1.2.3"));
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  EXPECT_EQ(folder, t.folders / "Saker" / "Tom sak");
  EXPECT_TRUE(fs::is_directory(folder / "Dokumenter"));
  EXPECT_TRUE(records.given.empty());
  EXPECT_TRUE(log.logged("case package: could not zip " + folder.string()));
  const auto text = pdf_text(folder / "Sak.pdf");
  for (const std::string want : {"Åpen. Opprettet ", " av deg; sist endret ", "Tidslinje",
                                 "Ingenting ble avgjort i saken, så det er ikke noe revisjonsbilag."})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(text.find("Fakta"), std::string::npos);
  EXPECT_EQ(t.entries(id).back().text, "Sakspakken ble eksportert: " + folder.string());

  EXPECT_EQ(cases::export_case(*t.shared, "nope", records.writer(), "1").error().message(), "no case nope");
}

}  // namespace
