// Typed row-pointer matrices and vectors.
//
// A matrix is an array of line addresses plus one separately allocated,
// zero-filled block per line, indexed [line][column]. Allocators take the
// number of columns first and the number of lines second; the caller keeps
// both and passes the number of lines back to the releaser. An allocation is
// all or nothing: when any block cannot be had, the result is null and
// nothing obtained on the way is kept. Negative counts give null; a count of
// zero gives a matrix or vector without elements.
#pragma once

float **fmatrice(int NbCol, int NbLig);
void frfmatrice(float **Mat, int NbLig);
unsigned char **ucmatrice(int NbCol, int NbLig);
void frucmatrice(unsigned char **Mat, int NbLig);
unsigned short **usmatrice(int NbCol, int NbLig);
void frusmatrice(unsigned short **Mat, int NbLig);
short **smatrice(int NbCol, int NbLig);
void frsmatrice(short **Mat, int NbLig);
int **imatrice(int NbCol, int NbLig);
void frimatrice(int **Mat, int NbLig);
double **dmatrice(int NbCol, int NbLig);
void frdmatrice(double **Mat, int NbLig);
long double **ldmatrice(int NbCol, int NbLig);
void frldmatrice(long double **Mat, int NbLig);

unsigned char *ucvecteur(int NbCol);
void frucvecteur(unsigned char *Mat);
unsigned short *usvecteur(int NbCol);
void frusvecteur(unsigned short *Mat);
short *svecteur(int NbCol);
void frsvecteur(short *Mat);
int *ivecteur(int NbCol);
void frivecteur(int *Mat);
double *dvecteur(int NbCol);
void frdvecteur(double *Mat);
float *fvecteur(int NbCol);
void frfvecteur(float *Mat);
