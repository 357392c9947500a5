# Read by ctest after the test programs have listed their cases: the seconds of the longest
# cases on a two-core machine running the whole suite. A fresh build folder has no timings of
# its own, so ctest would start these in list order, some of them last, and a minute-long case
# that starts last keeps one core busy after every other test has ended. Started first, they
# overlap the rest. Only the order changes; a name no longer listed is ignored.
foreach(entry
    "WorkContextIndex.AnswersAsThePlainPassOnVariedGraphs 74"
    "UsageScanParallel.EventsNamesAndBytesEqualTheLibrarysLineByLineReading 40"
    "ReplyCrash.EveryKillPointEndsInOneCopyOrAnOutcomeUnknown 22"
    "CalendarCrash.InAKeyringSession 21"
    "Inspection.LargeTextGivesWhatItsPiecesGiveInOrder 20"
    "GraphQueryRank.CutOffGivesTheWholeListRankingWhenTheServiceAgrees 18"
    "Shutdown.TermAtAnyMomentExitsCleanly 16"
    "GraphQueryRank.DownServiceChangesNothingAndIsNotAskedAgain 15"
    "GraphQueryRank.ServiceOrdersTheSentFewAndTheLocalOrderFollows 14"
    "Snapshots.ManySmallAppendsKeepFewRunsAndTheFullReadsRecords 13"
    "SearchIndexBuild.GrowingByTailsOfAnySizeEqualsOneBuild 13"
    "SearchIndexBuild.CompactBuildHoldsWhatAPlainReadingGives 12"
    "StoreProcesses.EightWritersNeverInterleaveOrLoseAnAppend 12"
    "StateDir.ReadModifyWriteAcrossProcessesLosesNothing 10"
    "UsageScan.BudgetStopsBeforeTheNextFileButReadsTheCrossingOneWhole 9"
    "LineScanner.AgreesWithTheParsedValue 9"
    "Panes.HundredSpawnKillCyclesLeaveNothingBehind 9"
    "CompactSnapshots.ALargeFileReadInStretchesKeepsLineOrder 9"
    "UsageShape.TornMutatedAndOddLinesReadAsTheLibraryReadsThem 8"
    "InstalledHook.ConcurrentHooksNeverInterleave 8"
    "GraphQueryRank.ServiceThatReturnsIsAskedAgain 7"
    "ProcessPlugin.RestartReExecsTheProgram 7")
  string(REPLACE " " ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 seconds)
  set_tests_properties("${name}" PROPERTIES COST ${seconds})
endforeach()
