# Read by CTest after the tests are discovered. The tests that wait longest
# on the program's own intervals (a satellite report two minutes after the
# start, the start-up clock wait, a browser loading the web UI) start first:
# CTest runs many more tests at once than there are processors, and one of
# these started late would stretch the whole run by its length. The figures
# are rough seconds of a native run; only their order matters. A name that
# no longer exists is ignored, and CTest's own measurements of an earlier
# run in the same build tree take over from these.
set_tests_properties(
  SatelliteProcess.TheModemReceivesTheFleetAndAStatusLine
  PROPERTIES COST 120)
set_tests_properties(
  KestradInBrowser.TrackedPageShowsTheGeneratedFleet
  MisbehavingService.StalledServersAndAFloodingHostHoldNeitherTheOutputsNorTheLogNorAStop
  PROPERTIES COST 50)
set_tests_properties(
  FeedEndToEnd.TheFleetReachesTheServiceOverTcpThenUdp
  MlatProcess.StationsRegisterAndSendTheFramesTheServerAskedFor
  KestradInBrowser.StatusPage
  KestradInBrowser.SettingsPage
  EndToEnd.RestartServesAgainOnTheSamePorts
  GpsOnlyProcess.TheOfflineReceiverPositionFollowsTheGpsFix
  WebBrowserTest.TrackedPage
  WebBrowserTest.StatusPage
  WebBrowserTest.UnchangedSaveKeepsTheFilesMeaning
  WebBrowserTest.UnchangedSaveKeepsAWizardWrittenFile
  EndToEnd.KnownAircraftComeOutAndTerminateIsClean
  OutputServers.ClientThatStopsReadingIsDroppedOthersGetEveryByte
  OutputFilter.RotationAtStart
  PROPERTIES COST 25)
set_tests_properties(
  Process.TerminateStopsCleanly
  KestradSettingsSave.UnchangedSaveKeepsTheFilesMeaning
  OutputFilter.ModeZeroQuietAndMilliseconds
  GpsClient.MoreThanTenIdleSecondsClose
  GpsSupervision.RecordedLogsAreReadAlikeWholeOrSplitBetweenPolls
  ProcessLog.OfflineRunLogsAndPublishes
  FeedSession.SyncsPingsAndEnds
  Process.PidFileAndRelativeConfig
  StatsProcess.UploadsCarryTheFleetAndAStopDuringTheBackOffEndsTheProgram
  PROPERTIES COST 10)
