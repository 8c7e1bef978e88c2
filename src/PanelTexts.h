// What the status panel above the web view says, and in which colours.
#pragma once

#include <cstdint>

namespace nolva {

// Shown from the window's show event until the engine wait ends.
inline constexpr const char* kWaitingText = "Asteapta!   Initializare Microsoft Edge...";
// Shown, in the error colour, when the wait ends without a web view.
inline constexpr const char* kEngineErrorText =
    "Error: Microsoft Edge inactiv!   Copiati WebView2Loader.dll in foldeul curent al "
    "aplicatiei...";
// Shown once the page is placed and asked for, and again for the Disclaimer notice in the panel
// colour.
inline constexpr const char* kDisclaimerText =
    "Disclaimer! Pentru claritate deplină, studiati cu atentie si textul original din lista "
    "de surse pusa la dispozitie de Nolva in raspuns!";

// These recovery notices are all shown in the error colour through ShowProblem.
inline constexpr const char* kWidgetFailedText =
    "Asistentul nu a putut fi încărcat. Verificați conexiunea la internet, apoi apăsați F5.";
inline constexpr const char* kWebViewCrashingText =
    "Asistentul s-a oprit în mod repetat. Apăsați F5 pentru a reîncerca sau reporniți Nolva.";
inline constexpr const char* kPageFailedText =
    "Pagina asistentului nu a putut fi afișată. Reporniți Nolva.";

inline constexpr const char* kWebViewHungText =
    "Asistentul nu mai răspunde. Apăsați F5 pentru a-l reporni.";

inline constexpr std::uint32_t kPanelTextColor = 0x76FEBD;
inline constexpr std::uint32_t kErrorTextColor = 0xFF0000;

}  // namespace nolva
