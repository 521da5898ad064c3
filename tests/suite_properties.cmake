# Scheduling hints for CTest's parallel run, by test name ("<program>:<suite>").
# COST: the suites that run longest start first, so that no long one is left
# for the end (seconds on two cores; the run prints the ten slowest).
# SERIAL: the suites that run alone.
# PROCESSORS: the cores a suite computes on when it is more than one (its
# threading tests, the mutation runs' two workers).
set(TILOMA_SUITE_COST
  "engine_tests:WhisperBin=60"
  "engine_tests:SenseVoiceMutants=45"
  "engine_tests:WhisperMutants=35"
  "engine_tests:MoonshineStreamingStream=30"
  "engine_tests:MoonshineRows=30"
  "engine_tests:AttnDecoderTest=25"
  "engine_tests:ParakeetStream=25"
  "engine_tests:MoonshineRun=22"
  "engine_tests:MoonshineStreamingLoad=22"
  "engine_tests:MoonshineStreamingRun=22"
  "engine_tests:VoxtralRealtimeStream=20"
  "engine_tests:GigaamGraph=20"
  "engine_tests:WhisperRun=20"
  "engine_tests:MoonshineStreamingGraphs=19"
  "engine_tests:MoonshineGpuPlan=18"
  "engine_tests:CausalLmTest=18"
  "engine_tests:GraniteEncoderGraph=17"
  "engine_tests:GraniteBatch=15"
  "engine_tests:CanaryQwenRun=14"
  "engine_tests:WhisperBatch=13"
  "engine_tests:GraniteProjectorGraph=12"
  "engine_tests:VoxtralRun=12"
  "engine_tests:Qwen3AsrBatch=12"
  "engine_tests:VoxtralBatch=12"
  "engine_tests:WhisperGraph=11"
  "engine_tests:MedAsrGraph=11"
  "engine_tests:FunAsrNanoRun=10"
  "backend_tests:BackendMutants=70"
  "backend_tests:CompressedFormats=19"
  "backend_tests:UpdateInstallTest=13"
  "program_tests:StartupProgramTest=40"
  "program_tests:HeadlessProgramTest=22"
  "program_tests:DesktopProgramTest=21"
  "program_tests:DesktopRestartTest=12"
  "shell_tests:DesktopTest=28")
set(TILOMA_SUITE_PROCESSORS
  "engine_tests:Gigaam=2"
  "engine_tests:SenseVoice=2"
  "engine_tests:ParakeetRun=2"
  "engine_tests:ParakeetDecode=2"
  "engine_tests:MelFrontend=2"
  "engine_tests:SenseVoiceMutants=2"
  "engine_tests:WhisperMutants=2"
  "engine_tests:CanaryMutants=2"
  "engine_tests:CohereMutants=2"
  "engine_tests:MedAsrMutants=2"
  "engine_tests:ParakeetMutants=2"
  "engine_tests:GigaamMutants=2"
  "engine_tests:MoonshineStreamingLoad=2"
  "backend_tests:BackendMutants=2")
# A hidden page's timers are checked against the clock.
set(TILOMA_SUITE_SERIAL "shell_tests:DesktopTest")
