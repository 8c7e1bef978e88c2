; The main window NolvaFrm of class TNolvaFrm: its components and their
; settings, compiled into nolva.exe (nolva.rc). Sizes are device pixels,
; colours RGB. Event bindings: Win32Platform.cpp.
NolvaFrm.ClassName     = TNolvaFrm
NolvaFrm.Caption       = Eu sunt Nolva!
NolvaFrm.ClientWidth   = 914
NolvaFrm.ClientHeight  = 849
NolvaFrm.BorderWidth   = 5
NolvaFrm.Color         = 46464D
NolvaFrm.Font.Name     = Tahoma
NolvaFrm.Font.Height   = 12
NolvaFrm.Font.Bold     = true

PInit.Align            = Top
PInit.Height           = 49
PInit.Caption          = Asteapta!   Initializare Microsoft Edge...
PInit.Color            = 46464D
PInit.Font.Color       = 76FEBD

WebBrowser.Color       = 46464D

QZEScripts.HTMLDoc     = QZESCRIPTS
QZCScripts.HTMLDoc     = QZCSCRIPTS
