# Read by CTest after the tests are discovered, as test_costs.cmake is.
#
# The browser tests drive headless chromium, which computes for four to five
# processor-seconds at every start, several starts a test; their waits allow
# a loaded machine many times that, but not a dozen of them at once on two
# processors beside the other tests: there a single start outlasted two
# minutes. They run in two lanes, each a lock that one test holds at a time,
# so that at most two run at once in one CTest run; the other tests fill the
# processors meanwhile. A new browser test goes in one of the lanes (the
# figures in test_costs.cmake help to keep them even).
set_tests_properties(
  KestradInBrowser.TrackedPageShowsTheGeneratedFleet
  KestradInBrowser.SettingsPage
  WebBrowserTest.TrackedPage
  WebBrowserTest.UnchangedSaveKeepsAWizardWrittenFile
  WebBrowserTest.UnchangedSaveKeepsEveryKeyAndValue
  WebBrowserTest.OwnPagesRestartAndStop
  WebBrowserTest.RefusedSaveKeepsTheOwnersEdits
  PROPERTIES RESOURCE_LOCK browser_lane_1)
set_tests_properties(
  KestradInBrowser.StatusPage
  WebBrowserTest.StatusPage
  WebBrowserTest.UnchangedSaveKeepsTheFilesMeaning
  KestradSettingsSave.UnchangedSaveKeepsTheFilesMeaning
  WebBrowserTest.CrossOriginPageChangesNothing
  WebBrowserTest.AnotherSitesPageOnTheLanChangesNothing
  PROPERTIES RESOURCE_LOCK browser_lane_2)
