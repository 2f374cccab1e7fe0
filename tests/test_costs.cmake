# Read by ctest after the lists of the discovered tests: the long ones get a
# cost (about their seconds under the sanitizers), so a run starts them first.
# A fresh tree has no timings of an earlier run, and ctest would otherwise
# start them in their order, where one long test started last holds the whole
# run up. Names a build leaves out are ignored.
set_tests_properties(
    PullKill.AKilledPullRunAgainEndsAsAnUninterruptedOne
    PROPERTIES COST 150)
set_tests_properties(
    SchedulerStall.StalledStoreEndsItsRunWhileOtherBackendsGoOn
    PROPERTIES COST 65)
set_tests_properties(
    AttachmentPushWebDav.APushKilledAtEachStepLeavesNothingHalfDone
    ImportKill.AtEachSystemCallTheNextStartShowsTheOldOrTheNewFolder
    PackageExportKill.AKillAtEachStepOfTheLastStageLeavesTheEarlierFileOrTheNewOne
    PROPERTIES COST 40)
set_tests_properties(
    UserFileFaults.AFailingDiskLeavesTheOldBytes
    PROPERTIES COST 22)
set_tests_properties(
    UserFileFaults.AKillAtEachStepLeavesTheOldBytesOrTheNew
    WriteBackKill.AWriteBackAfterAKillTellsItsOwnBytesFromAnOutsideChange
    PasteImage.FiftyMebibytesAreTheLimit
    ServerStartTest.BodyLimitIsCheckedAfterTheGuards
    MarkdownImport.DocumentationTreeOfThisMachine
    RemoteManifestBounds.RecordsOfAllListsCountTogether
    PushKill.AKilledPushLeavesAReadableManifestAndConverges
    PROPERTIES COST 20)
set_tests_properties(
    Candidates.FallbackAnswersTheRowsOfTheScan
    WorkbookErrors.RepeatCountsAreCountedNotBuilt
    LanServerKill.KilledDuringManifestPutLeavesTheOldOrTheNew
    ClipExtract.DeepNestingIsCutToTextAndAPageTheParserChokesOnIsRefused
    PROPERTIES COST 12)
