// An empty main that returns 0 at once and checks nothing.
int main(){}
