// Checksums of the Lesk and Vamo frame formats.
#include "qel_uart.h"

unsigned char CQel_Uart::CalcCheckSum(unsigned char*, int) { return 0; }

unsigned short CQel_Uart::CalcVamoCheckSum(unsigned char*, unsigned char*, int) { return 0; }

int CQel_Uart::Check_Lesk(unsigned char*, int) { return 0; }

int CQel_Uart::Check_Vamo(unsigned char*, int) { return 0; }
